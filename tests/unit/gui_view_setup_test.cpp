// The setup view drawn on a real ImGui context: its steps, progress, controls,
// check box, height and picture column, read back from the draw list.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "gui_view_fixture.h"

namespace velmora::gui_view_setup_test {
namespace {

using fixtures::agent;
using fixtures::base_view;
using fixtures::Box;
using fixtures::draw_view;
using fixtures::GuiContext;
using fixtures::RecordingViewport;
using fixtures::shapes_of_colour;
using fixtures::view_app;

constexpr float tol = 1e-3f;

// Only the laid-out height is used, so expected y positions follow how the style actually wraps
// the text rather than a fixed line count.
float text_height(std::string_view text, const TextStyle& style) { return layout_text(text, style).size.y; }

const TextStyle title_style{
    .family = Family::Outfit, .size = 26, .line_height = 28.6f, .letter_spacing = -0.03f, .wrap_width = 326};
const TextStyle small_style{.family = Family::Proportional, .size = 12, .wrap_width = 296};

// The step circles (radius 10 at x = 40), top to bottom, as their states.
struct Step {
    StepState state;
    float centre_y;
};
// The column from 29 to 51 holds the circles spanning 30 to 50, with 1 of slack on each side. A
// gap of 8 splits them into one box per circle, since their centres are at least 38 apart. Each
// circle must come out 20 square. The three colour searches are merged and sorted by centre, so
// the result reads top to bottom whatever each step's state is.
std::vector<Step> steps_of(const ImDrawList& list, const Palette& p) {
    std::vector<Step> steps;
    const ImRect column(29, 0, 51, 2000);
    for (auto [state, colour] : {std::pair{StepState::Done, p.success}, std::pair{StepState::Pending, p.info_card},
                                 std::pair{StepState::Attention, p.attention_card}}) {
        for (const Box& b : shapes_of_colour(list, colour.u32(), column, false, 8)) {
            EXPECT_NEAR(b.max_x - b.min_x, 20, 0.05);
            EXPECT_NEAR(b.max_y - b.min_y, 20, 0.05);
            steps.push_back(Step{state, (b.min_y + b.max_y) / 2});
        }
    }
    std::sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) { return a.centre_y < b.centre_y; });
    return steps;
}

TEST(GuiSetupView, StepStatesFollowThePhaseAndOneLineRowsAre38Apart) {
    GuiContext gui(ImVec2(640, 316));
    // The first circle's centre is the title's top at 28, plus the title's wrapped height, plus 12
    // and then 19. The connected case uses the shorter "ready" title, so its first row can sit
    // higher.
    const float first = 28 + text_height("Getting this computer ready", title_style) + 12 + 19;
    const float first_ready = 28 + text_height("This computer is ready", title_style) + 12 + 19;
    // The detail and the hint are measured so that rows carrying extra text can expect the gap
    // widened by exactly that text's height.
    const float detail = text_height("Downloading what Velmora Sync needs", small_style);
    const float hint = text_height("Install Claude Code or Codex to use them from your boards.", small_style);
    using S = StepState;
    struct Case {
        std::string name;
        View view;
        std::vector<S> states;
        float first_y;
        float gap1, gap2;
        const Palette* palette = &light_palette;
    };
    View setting_up = base_view(Phase::SettingUp);
    setting_up.percent = 40;
    setting_up.detail = "Downloading what Velmora Sync needs";
    View stopped = base_view(Phase::Stopped);
    stopped.detail = "No internet connection.";
    View connected = base_view(Phase::Connected);
    connected.installed = true;
    connected.agents = {agent("claude", "Claude Code")};
    View no_agents = base_view(Phase::NotConnected);
    no_agents.installed = true;
    View installed_setting_up = base_view(Phase::SettingUp);
    installed_setting_up.installed = true;
    installed_setting_up.percent = 40;
    installed_setting_up.agents = {agent("codex", "Codex")};
    // Plain rows are 38 apart. With a percent, the first gap also takes 6 plus the detail's height
    // plus 4. Without a percent it takes only the empty detail's height plus 4. When no agent is
    // found, the second gap grows by the hint's height. Once installed, the first two steps show
    // Done and no progress is drawn.
    for (const Case& c : {
             Case{"connecting", base_view(Phase::Connecting), {S::Pending, S::Pending, S::Pending}, first, 38, 38},
             Case{"setting up", setting_up, {S::Pending, S::Pending, S::Pending}, first, 38 + 6 + detail + 4, 38},
             Case{"setting up, no percent",
                  base_view(Phase::SettingUp),
                  {S::Pending, S::Pending, S::Pending},
                  first,
                  38 + text_height("", small_style) + 4,
                  38},
             Case{"installed: no progress", installed_setting_up, {S::Done, S::Done, S::Pending}, first, 38, 38},
             Case{"stopped", stopped, {S::Attention, S::Pending, S::Pending}, first, 38, 38},
             Case{"stopped, dark", stopped, {S::Attention, S::Pending, S::Pending}, first, 38, 38, &dark_palette},
             Case{"connected", connected, {S::Done, S::Done, S::Done}, first_ready, 38, 38},
             Case{"no agents", no_agents, {S::Done, S::Attention, S::Pending}, first, 38, 38 + hint},
         }) {
        WindowApp app = view_app(WindowKind::Setup);
        RecordingViewport viewport;
        const auto drawn = draw_view(app, viewport, c.view, *c.palette);
        const auto steps = steps_of(*drawn.list, *c.palette);
        ASSERT_EQ(steps.size(), 3u) << c.name;
        for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(steps[i].state, c.states[i]) << c.name << " step " << i;
        EXPECT_NEAR(steps[0].centre_y, c.first_y, 0.05) << c.name;
        EXPECT_NEAR(steps[1].centre_y - steps[0].centre_y, c.gap1, 0.05) << c.name;
        EXPECT_NEAR(steps[2].centre_y - steps[1].centre_y, c.gap2, 0.05) << c.name;
    }
}

TEST(GuiSetupView, ProgressTrackIs296WideAndTheBarFollowsThePercentUpToTheTrack) {
    GuiContext gui(ImVec2(640, 316));
    // row_bottom is the first row's bottom: the title block plus 12, then a full 38 row. The track
    // is expected in the 4 units just above it.
    const float row_bottom = 28 + text_height("Getting this computer ready", title_style) + 12 + 38;
    struct Case {
        std::optional<std::uint8_t> percent;
        std::optional<float> bar;  // none: no bar drawn
    };
    // The bar's width is percent / 100 of 296. For example, 40 gives 118.4. 255 still gives 296,
    // so the bar never passes the track. 0 draws the track with no bar. No percent draws neither.
    for (const Case& c : {Case{std::nullopt, std::nullopt}, Case{0, std::nullopt}, Case{40, 118.4f}, Case{100, 296.0f},
                          Case{255, 296.0f}}) {
        const std::string name = c.percent ? std::to_string(*c.percent) : "none";
        View view = base_view(Phase::SettingUp);
        view.percent = c.percent;
        WindowApp app = view_app(WindowKind::Setup);
        RecordingViewport viewport;
        const auto drawn = draw_view(app, viewport, view, light_palette);
        // The area spans 59 to 357 so that a track from 60 to 356 is found with 1 of slack on each
        // side.
        const ImRect track_area(59, 0, 357, 316);
        const auto track = shapes_of_colour(*drawn.list, light_palette.line.u32(), track_area);
        const auto bar = shapes_of_colour(*drawn.list, light_palette.button.u32(), track_area);
        if (!c.percent) {
            EXPECT_TRUE(track.empty()) << name;
            EXPECT_TRUE(bar.empty()) << name;
            continue;
        }
        ASSERT_EQ(track.size(), 1u) << name;
        EXPECT_NEAR(track[0].min_x, 60, tol);
        EXPECT_NEAR(track[0].max_x, 356, tol);
        EXPECT_NEAR(track[0].min_y, row_bottom - 4, tol);
        EXPECT_NEAR(track[0].max_y, row_bottom, tol);
        if (!c.bar) {
            EXPECT_TRUE(bar.empty()) << name;
            continue;
        }
        ASSERT_EQ(bar.size(), 1u) << name;
        EXPECT_NEAR(bar[0].min_x, 60, tol) << name;
        EXPECT_NEAR(bar[0].max_x - bar[0].min_x, *c.bar, 1e-2) << name;
        EXPECT_NEAR(bar[0].min_y, row_bottom - 4, tol) << name;
    }
}

TEST(GuiSetupView, CheckBoxRowSitsAtTheBottomAndALongDetailPushesItAndTheHeightDown) {
    GuiContext gui(ImVec2(640, 316));
    std::string long_detail;
    while (long_detail.size() < 600) long_detail += "The sync application stopped unexpectedly. ";
    struct Case {
        std::string name;
        bool can;
        bool on;
        std::optional<std::string> detail;
    };
    for (const Case& c : {Case{"on", true, true, std::nullopt}, Case{"off", true, false, std::nullopt},
                          Case{"cannot", false, false, std::nullopt}, Case{"long detail", true, true, long_detail},
                          Case{"long detail, cannot", false, false, long_detail}}) {
        View view = base_view(Phase::Stopped);
        view.can_start_at_login = c.can;
        view.start_at_login = c.on;
        view.detail = c.detail;
        WindowApp app = view_app(WindowKind::Setup);
        RecordingViewport viewport;
        const auto drawn = draw_view(app, viewport, view, light_palette);

        // The control is "Try again"; the detail wraps inside the left column
        // above it, and the check box row keeps 24 below it.
        ASSERT_FALSE(app.controls.records.empty());
        const ControlRecord& button = app.controls.records[0];
        ASSERT_EQ(button.label, "Try again") << c.name;
        // A gap of 1e6 merges every vertex of this colour above the button into one box. That box
        // is the whole wrapped detail, so its edges are those of the text block.
        const auto detail = shapes_of_colour(*drawn.list, light_palette.text_secondary.u32(),
                                             ImRect(0, 0, 640, button.min.y), false, 1e6f);
        ASSERT_EQ(detail.size(), c.detail ? 1u : 0u) << c.name;
        if (c.detail) {
            EXPECT_GE(detail[0].min_x, 30 - 1) << c.name;
            EXPECT_LE(detail[0].max_x, 30 + 326) << c.name;
            EXPECT_LE(detail[0].max_y, button.min.y - 14) << c.name;
        }
        // The row sits at 272 unless the button's bottom plus 24 is lower. The height is the row
        // plus 44 when the check box is shown, or 28 otherwise, and never less than 316. For
        // example, with no detail, 272 + 44 = 316 exactly.
        const float row_y = std::max(272.0f, button.max.y + 24);
        EXPECT_EQ(row_y > 272, c.detail.has_value()) << c.name;
        EXPECT_FLOAT_EQ(drawn.height, std::max(316.0f, row_y + (c.can ? 44 : 28))) << c.name;
        const bool has_box = std::any_of(app.controls.records.begin(), app.controls.records.end(),
                                         [](const ControlRecord& r) { return r.role == ControlRole::CheckBox; });
        EXPECT_EQ(has_box, c.can) << c.name;
        if (!c.can) continue;
        // The box is 16 high at x = 30. The search area has 1 of slack above and below. The fill
        // colour tells on from off: the button colour when on, muted text when off.
        const ImRect box_area(29, row_y - 1, 47, row_y + 17);
        const ImU32 box_colour = c.on ? light_palette.button.u32() : light_palette.text_muted.u32();
        const auto box = shapes_of_colour(*drawn.list, box_colour, box_area, false, 1e6f);
        ASSERT_EQ(box.size(), 1u) << c.name;
        EXPECT_NEAR(box[0].min_x, 30, tol) << c.name;
        EXPECT_NEAR(box[0].min_y, row_y, tol) << c.name;
        EXPECT_NEAR(box[0].max_y, row_y + 16, tol) << c.name;
        // The check box is recorded last, after the primary button, so its checked flag is read
        // from the last record.
        EXPECT_EQ(app.controls.records.back().checked, c.on) << c.name;
    }
}

// Cover crop fits the image to the panel in the direction that needs the larger scale and trims
// the other direction evenly from both sides. 250 wide scales the image to 444.8 high. A 296-high
// panel shows 296 / 444.8 = 0.6654 of the height, which is 0.3327 on each side of 0.5. A 600-high
// panel scales the image to 337.2 wide, so 250 / 337.2 = 0.7414 of the width shows, 0.3707 on each
// side.
TEST(GuiSetupView, CoverCropKeepsTheImageProportionsAndCentresTheWindow) {
    struct Case {
        float panel_h;
        ImVec2 uv_min, uv_max;
    };
    // 562 x 1000 over 250 wide: up to 444.8 high the width decides.
    for (const Case& c :
         {Case{296, ImVec2(0, 0.5f - 0.3327f), ImVec2(1, 0.5f + 0.3327f)}, Case{444.8f, ImVec2(0, 0), ImVec2(1, 1)},
          Case{600, ImVec2(0.5f - 0.3707f, 0), ImVec2(0.5f + 0.3707f, 1)}}) {
        const CoverCrop crop = cover_crop(562, 1000, 250, c.panel_h);
        EXPECT_NEAR(crop.uv_min.x, c.uv_min.x, 1e-3) << c.panel_h;
        EXPECT_NEAR(crop.uv_min.y, c.uv_min.y, 1e-3) << c.panel_h;
        EXPECT_NEAR(crop.uv_max.x, c.uv_max.x, 1e-3) << c.panel_h;
        EXPECT_NEAR(crop.uv_max.y, c.uv_max.y, 1e-3) << c.panel_h;
        // What shows has the panel's proportions.
        EXPECT_NEAR((crop.uv_max.x - crop.uv_min.x) * 562 / ((crop.uv_max.y - crop.uv_min.y) * 1000), 250 / c.panel_h,
                    1e-3);
    }
}

// The vertices of `colour` in the row of agent cards, one box per card
// place (46 apart from 398), up to the last place that has any.
std::vector<Box> per_card(const ImDrawList& list, ImU32 colour, float height) {
    // A vertex goes to card place floor((x - 394) / 46). Shifting by 4 keeps both edges of each
    // 38-wide card in one place. For example, card 1 spans 444 to 482, and both edges give 1.08
    // and 1.91, so both floor to 1. Places between the first and the last found card stay default
    // Boxes with no vertices.
    std::vector<Box> boxes;
    for (const ImVec2& v : fixtures::positions_of_colour(list, colour)) {
        if (!fixtures::inside(v, 390, height - 67, 625, height - 27)) continue;
        const auto index = static_cast<std::size_t>(std::floor((v.x - 398 + 4) / 46));
        if (boxes.size() <= index) boxes.resize(index + 1);
        Box& b = boxes[index];
        b.min_x = std::min(b.min_x, v.x);
        b.min_y = std::min(b.min_y, v.y);
        b.max_x = std::max(b.max_x, v.x);
        b.max_y = std::max(b.max_y, v.y);
        ++b.vertices;
    }
    return boxes;
}

TEST(GuiSetupView, PictureColumnFollowsTheHeightWithPhotoOverlayTaglineAndFourCardsAtMost) {
    GuiContext gui(ImVec2(640, 316));
    // Five agents are listed so that one more than the four card places is offered. Codex comes
    // first, so it takes the first card with its icon.
    const std::vector<Agent> five = {agent("codex", "Codex"), agent("claude", "Claude Code"), agent("x", "\u00c9lan"),
                                     agent("cursor", "Cursor"), agent("grok", "Grok")};
    struct Case {
        std::size_t agents;
        bool tall;
    };
    for (const Case& c : {Case{0, false}, Case{1, false}, Case{4, false}, Case{5, false}, Case{5, true}}) {
        const std::string name = std::to_string(c.agents) + (c.tall ? " tall" : "");
        View view = base_view(Phase::Connected);
        view.installed = true;
        view.agents.assign(five.begin(), five.begin() + static_cast<long>(c.agents));
        if (c.tall) {
            view.phase = Phase::NotConnected;
            // An unbroken run of 400 characters cannot wrap at a space, so the detail grows tall
            // and pushes the window past 316.
            view.detail = std::string(40, 'w') + " " + std::string(400, 'x');
        }
        WindowApp app = view_app(WindowKind::Setup);
        RecordingViewport viewport;
        const auto drawn = draw_view(app, viewport, view, light_palette);
        const float h = drawn.height;
        EXPECT_EQ(h > 316, c.tall) << name;

        // The blue panel must span exactly 380 to 630 and run from 10 down to 10 above the
        // returned height, however many agents are shown.
        const auto blue =
            shapes_of_colour(*drawn.list, IM_COL32(0x2f, 0x5b, 0xea, 255), ImRect(370, 0, 640, 2000), false, 1e6f);
        ASSERT_EQ(blue.size(), 1u) << name;
        EXPECT_NEAR(blue[0].min_x, 380, tol);
        EXPECT_NEAR(blue[0].max_x, 630, tol);
        EXPECT_NEAR(blue[0].min_y, 10, tol);
        EXPECT_NEAR(blue[0].max_y, h - 10, tol) << name;
        const auto overlay =
            shapes_of_colour(*drawn.list, IM_COL32(0x1c, 0x3f, 0xbf, 102), fixtures::everywhere(), false, 1e6f);
        ASSERT_EQ(overlay.size(), 1u) << name;
        EXPECT_NEAR(overlay[0].min_y, 10, tol);
        EXPECT_NEAR(overlay[0].max_y, h - 10, tol) << name;

        // The photo over the same panel, untinted, cropped to cover it.
        const auto photo = fixtures::vertices_of_texture(*drawn.list, fixtures::fake_texture(fixtures::photo_id));
        ASSERT_FALSE(photo.empty()) << name;
        // Each photo vertex's UV must be the crop's UV range interpolated linearly by the vertex's
        // position across the 250 x (h - 20) panel. That holds only if the photo is drawn as one
        // quad over the whole panel.
        const CoverCrop crop = cover_crop(562, 1000, 250, h - 20);
        for (const ImDrawVert& v : photo) {
            EXPECT_EQ(v.col, IM_COL32_WHITE);
            EXPECT_TRUE(fixtures::inside(v.pos, 380, 10, 630, h - 10)) << v.pos.x << "," << v.pos.y;
            const float u = crop.uv_min.x + (v.pos.x - 380) / 250 * (crop.uv_max.x - crop.uv_min.x);
            const float w = crop.uv_min.y + (v.pos.y - 10) / (h - 20) * (crop.uv_max.y - crop.uv_min.y);
            EXPECT_NEAR(v.uv.x, u, 1e-4) << name;
            EXPECT_NEAR(v.uv.y, w, 1e-4) << name;
        }

        // Cards: white, 38 square, 46 apart, 18 above the panel's bottom.
        const auto cards = per_card(*drawn.list, IM_COL32_WHITE, h);
        ASSERT_EQ(cards.size(), std::min<std::size_t>(c.agents, 4)) << name;
        for (std::size_t i = 0; i < cards.size(); ++i) {
            EXPECT_NEAR(cards[i].min_x, 398 + 46.0f * static_cast<float>(i), tol) << name << i;
            EXPECT_NEAR(cards[i].max_x - cards[i].min_x, 38, tol) << name << i;
            EXPECT_NEAR(cards[i].min_y, h - 66, tol) << name << i;
            EXPECT_NEAR(cards[i].max_y, h - 28, tol) << name << i;
        }
        if (c.agents > 0) {
            // The whitened codex icon in the first card, dark on the light card.
            const auto icon = fixtures::vertices_of_texture(*drawn.list, fixtures::fake_texture(fixtures::codex_id));
            ASSERT_FALSE(icon.empty());
            for (const ImDrawVert& v : icon) {
                // The icon is 20 square and inset 9 from the first card's corner (398 + 9 = 407).
                // It is tinted to this dark colour rather than left white, so it stays visible on
                // the white card.
                EXPECT_EQ(v.col, IM_COL32(0x17, 0x14, 0x1c, 255));
                EXPECT_TRUE(fixtures::inside(v.pos, 407, h - 57, 427, h - 37)) << v.pos.x << "," << v.pos.y;
            }
        }
        // The others have letter badges centred in their cards.
        auto badges = per_card(*drawn.list, light_palette.info_card.u32(), h);
        // With one agent, only codex is shown and it has no badge, so per_card finds no place at
        // all. With more, the list runs to the last card, and place 0 must be empty.
        ASSERT_EQ(badges.size(), c.agents > 1 ? std::min<std::size_t>(c.agents, 4) : 0) << name;
        if (!badges.empty()) {
            EXPECT_EQ(badges[0].vertices, 0);  // codex has its icon
            badges.erase(badges.begin());
        }
        for (std::size_t i = 0; i < badges.size(); ++i) {
            // Badge i (after codex) is centred at its card's left edge plus half of 38, both
            // across and down.
            EXPECT_NEAR((badges[i].min_x + badges[i].max_x) / 2, 398 + 46.0f * static_cast<float>(i + 1) + 19, 0.05);
            EXPECT_NEAR((badges[i].min_y + badges[i].max_y) / 2, h - 66 + 19, 0.05);
        }
        // The tagline, white, inside its wrap width.
        const auto tagline = shapes_of_colour(*drawn.list, IM_COL32_WHITE, ImRect(390, 21, 625, h - 70), false, 1e6f);
        ASSERT_EQ(tagline.size(), 1u) << name;
        EXPECT_GE(tagline[0].min_x, 397);
        EXPECT_LE(tagline[0].max_x, 398 + 218);
        EXPECT_GE(tagline[0].min_y, 30);
    }
}

TEST(GuiSetupView, PrimaryControlByPhaseIsAPillButtonOrAPlainLabel) {
    GuiContext gui(ImVec2(640, 316));
    struct Case {
        std::string name;
        Phase phase;
        bool opened;
        std::optional<std::string> button;  // none: a label
        std::optional<std::string> line;    // the line under the steps
    };
    const std::string detail = "Velmora could not be reached.";
    // Each case fixes the full ordered control list. It is the primary button where the phase has
    // one, followed by the check box. Phases with no button record only the check box.
    for (const Case& c : {
             Case{"setting up", Phase::SettingUp, false, std::nullopt, std::nullopt},
             Case{"approving", Phase::Approving, false, "Connect", std::nullopt},
             Case{"approving, opened", Phase::Approving, true, "Open the page again",
                  "Sign in to Velmora in your browser and press Connect."},
             Case{"connecting", Phase::Connecting, false, std::nullopt, detail},
             Case{"connected", Phase::Connected, false, "Done", std::nullopt},
             Case{"reconnecting", Phase::Reconnecting, false, std::nullopt, detail},
             Case{"not connected", Phase::NotConnected, false, "Connect", detail},
             Case{"disconnecting", Phase::Disconnecting, false, std::nullopt, std::nullopt},
             Case{"stopped", Phase::Stopped, false, "Try again", detail},
         }) {
        View view = base_view(c.phase);
        view.approval_opened = c.opened;
        // The same detail is set for every phase. Only phases whose case expects it as the line
        // show it, so a stray detail would make the line count 1 instead of 0.
        view.detail = detail;  // shown only where the phase shows it
        view.can_start_at_login = true;
        WindowApp app = view_app(WindowKind::Setup);
        RecordingViewport viewport;
        const auto drawn = draw_view(app, viewport, view, light_palette);
        std::vector<std::string> expected;
        if (c.button) expected.push_back(*c.button);
        expected.push_back("Start when I log in");
        EXPECT_EQ(fixtures::control_labels(app), expected) << c.name;

        // The check box's label (at 272) is the only other text in this colour.
        const auto line =
            shapes_of_colour(*drawn.list, light_palette.text_secondary.u32(), ImRect(0, 0, 370, 268), false, 1e6f);
        EXPECT_EQ(line.size(), c.line ? 1u : 0u) << c.name;
        if (c.line) {
            const float expected_width =
                layout_text(*c.line, TextStyle{.family = Family::Proportional, .size = 13, .wrap_width = 326}).size.x;
            // The line starts at x = 30, so its right edge minus 30 is its drawn width. That must
            // match the 13-size layout within 2.
            EXPECT_NEAR(line[0].max_x - 30, expected_width, 2) << c.name;
        }

        if (c.button) {
            // A pill as wide as its label plus 44.
            const ControlRecord& button = app.controls.records[0];
            // The pill's width is measured from the recorded control: its label's Semibold 13.5
            // width plus 44. Its height is fixed at 36.
            const float label = layout_text(*c.button, TextStyle{.family = Family::Semibold, .size = 13.5f}).size.x;
            EXPECT_NEAR(button.max.x - button.min.x, label + 44, tol) << c.name;
            EXPECT_NEAR(button.max.y - button.min.y, 36, tol) << c.name;
            EXPECT_NEAR(button.min.x, 30, tol) << c.name;
        }
    }
}

TEST(GuiSetupView, ReconnectingShowsTheSameLabelAsConnectingAndDoneClosesTheWindow) {
    GuiContext gui(ImVec2(640, 316));
    // Only vertex positions in the muted text colour are compared. Two phases match when that text
    // is laid out identically, whatever the other colours show.
    auto muted_label = [&](Phase phase) {
        WindowApp app = view_app(WindowKind::Setup);
        RecordingViewport viewport;
        const auto drawn = draw_view(app, viewport, base_view(phase), light_palette);
        return fixtures::positions_of_colour(*drawn.list, light_palette.text_muted.u32());
    };
    const auto connecting = muted_label(Phase::Connecting);
    ASSERT_FALSE(connecting.empty());
    const auto reconnecting = muted_label(Phase::Reconnecting);
    ASSERT_EQ(connecting.size(), reconnecting.size());
    for (std::size_t i = 0; i < connecting.size(); ++i) {
        EXPECT_EQ(connecting[i].x, reconnecting[i].x);
        EXPECT_EQ(connecting[i].y, reconnecting[i].y);
    }
    // Disconnecting must change the muted label. Otherwise the equality above could pass only
    // because every phase draws the same thing.
    EXPECT_NE(connecting.size(), muted_label(Phase::Disconnecting).size());

    WindowApp app = view_app(WindowKind::Setup);
    RecordingViewport viewport;
    View view = base_view(Phase::Connected);
    // The first frame fills app.controls.records. press searches only the last frame's records, so
    // without this frame it would find no "Done" and return false.
    draw_view(app, viewport, view, light_palette);
    ASSERT_TRUE(fixtures::press(app, viewport, view, "Done"));
    // The Enter frame on the focused "Done" must close the window through the viewport exactly
    // once.
    EXPECT_EQ(viewport.closes, 1);
}

}  // namespace
}  // namespace velmora::gui_view_setup_test
