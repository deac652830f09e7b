// The compact view of the panel and home windows drawn on a real ImGui
// context: header and pill, status card, agents, primary button, settings
// list, dialogs and footer, read back from the draw list.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "env_guard.h"
#include "gui/window/views/frame.h"
#include "gui_view_fixture.h"
#include "procs/open_url.h"

namespace velmora::gui_view_compact_test {
namespace {

using fixtures::agent;
using fixtures::base_view;
using fixtures::Box;
using fixtures::control_labels;
using fixtures::draw_view;
using fixtures::GuiContext;
using fixtures::press;
using fixtures::RecordingViewport;
using fixtures::shapes_of_colour;
using fixtures::view_app;

// Tolerance for positions the layout places exactly. Glyph checks use wider margins, up to 1.5,
// because glyphs snap to whole points.
constexpr float tol = 1e-3f;

// Width of text laid out on one line in the given family and size.
float width_of(std::string_view text, Family family, float size) {
    return layout_text(text, TextStyle{.family = family, .size = size}).size.x;
}

// The y below the header for a one-line computer name.
float header_bottom() {
    // At least 36 + 14 = 50. It is larger only when a 12-point line is taller than 14.
    return 36 + std::max(14.0f, layout_text("desk", TextStyle{.family = Family::Proportional, .size = 12}).size.y);
}

// First control record with exactly this label, or nullptr when none was drawn.
const ControlRecord* record(const WindowApp& app, std::string_view label) {
    for (const ControlRecord& r : app.controls.records)
        if (r.label == label) return &r;
    return nullptr;
}

// Checks status_pill's label and colour for each phase, then checks the drawn pill: an 8-wide dot
// centred 10 left of the label, with the label right-aligned to x 324.
TEST(GuiCompactView, PillLabelAndColourFollowThePhaseWithItsDotBeforeTheLabel) {
    GuiContext gui;
    struct Case {
        Phase phase;
        bool opened;
        std::string label;
        Colour Palette::*colour;  // null: the attention colour
    };
    // Every case runs under both palettes, so each colour is checked in light and dark.
    for (const Palette* p : {&light_palette, &dark_palette}) {
        for (const Case& c : {
                 Case{Phase::SettingUp, false, "Setting up\u2026", &Palette::text_muted},
                 Case{Phase::Approving, true, "Waiting for approval", &Palette::accent},
                 Case{Phase::Approving, false, "Not connected", &Palette::text_muted},
                 Case{Phase::Connecting, false, "Connecting\u2026", &Palette::text_muted},
                 Case{Phase::Connected, false, "Connected", &Palette::success},
                 Case{Phase::Reconnecting, false, "Reconnecting\u2026", &Palette::text_muted},
                 Case{Phase::NotConnected, false, "Not connected", &Palette::text_muted},
                 Case{Phase::Disconnecting, false, "Disconnecting\u2026", &Palette::text_muted},
                 Case{Phase::Stopped, false, "Stopped", nullptr},
             }) {
            View view = base_view(c.phase);
            view.approval_opened = c.opened;
            // Resolves the pointer-to-member against the palette, so &Palette::success yields
            // p->success. The Stopped row, with nullptr, falls back to attention_colour.
            const Colour colour = c.colour ? p->*c.colour : attention_colour(*p);
            const Pill pill = status_pill(view, *p);
            EXPECT_EQ(pill.label, c.label);
            EXPECT_EQ(pill.colour, colour) << c.label;

            WindowApp app = view_app(WindowKind::Home);
            RecordingViewport viewport;
            const auto drawn = draw_view(app, viewport, view, *p);
            const float label_width = width_of(c.label, Family::Semibold, 12);
            const float label_height = layout_text(c.label, TextStyle{.family = Family::Semibold, .size = 12}).size.y;
            // The label ends at 324. For a label 60 wide, label_left is 264 and the dot's centre
            // is expected at 254.
            const float label_left = 324 - label_width;
            // Takes shapes of the pill colour inside the header strip. The first one must be the
            // dot, and the later ones are the label's glyphs.
            const auto shapes = shapes_of_colour(*drawn.list, colour.u32(), ImRect(110, 20, 340, 48), true);
            ASSERT_GE(shapes.size(), 2u) << c.label;
            const Box& dot = shapes[0];
            EXPECT_NEAR(dot.max_x - dot.min_x, 8, 0.05) << c.label;
            EXPECT_NEAR((dot.min_x + dot.max_x) / 2, label_left - 10, 0.05) << c.label;
            // The label's top is at 25, so the dot is centred on the label's vertical middle.
            EXPECT_NEAR((dot.min_y + dot.max_y) / 2, 25 + label_height / 2, 0.05) << c.label;
            EXPECT_LE(shapes.back().max_x, 324 + tol) << c.label;
            EXPECT_GE(shapes.back().max_x, 324 - 2) << c.label;
            EXPECT_GE(shapes[1].min_x, label_left - 1.5) << c.label;  // glyphs snap to whole points
        }
    }
}

// For each phase and detail combination, decides whether a card appears, which of three fills it
// uses, and what colour its heading and body text take.
TEST(GuiCompactView, StatusCardByPhaseWithItsFillHeadingAndBody) {
    GuiContext gui;
    // None means no card is drawn at all.
    enum class Fill { None, Info, Neutral, Attention };
    struct Case {
        std::string name;
        View view;
        Fill fill;
        Colour Palette::*heading;  // null: the attention colour
        std::string body;
    };
    auto with = [](Phase phase, std::optional<std::string> detail, bool opened = false) {
        View view = base_view(phase);
        view.detail = std::move(detail);
        view.approval_opened = opened;
        return view;
    };
    // progress has detail and percent, giving "Downloading 7%". percent_only has no detail and
    // gives " 7%", so the percent is appended after a space even when the detail is empty.
    View progress = with(Phase::SettingUp, "Downloading");
    progress.percent = 7;
    View percent_only = with(Phase::SettingUp, std::nullopt);
    percent_only.percent = 7;
    View one = base_view(Phase::Connected);
    // In one only Codex works, so the body names only Codex. In two, Cursor is idle and skipped,
    // and the two working agents are joined with "and".
    one.agents = {agent("claude", "Claude Code"), agent("codex", "Codex", true)};
    View two = base_view(Phase::Connected);
    two.agents = {agent("claude", "Claude Code", true), agent("cursor", "Cursor"), agent("codex", "Codex", true)};
    View none_working = base_view(Phase::Connected);
    none_working.agents = {agent("claude", "Claude Code")};
    const std::string d = "Velmora could not be reached.";
    for (const Palette* p : {&light_palette, &dark_palette}) {
        for (const Case& c : {
                 // The cases also show that a detail is ignored while Disconnecting, and that
                 // Approving with no detail and no opened page draws no card.
                 Case{"setting up", with(Phase::SettingUp, std::nullopt), Fill::Info, &Palette::accent, ""},
                 Case{"setting up 7%", progress, Fill::Info, &Palette::accent, "Downloading 7%"},
                 Case{"percent only", percent_only, Fill::Info, &Palette::accent, " 7%"},
                 Case{"approving, opened", with(Phase::Approving, std::nullopt, true), Fill::Info, &Palette::accent,
                      "Sign in to Velmora and press Connect."},
                 Case{"approving", with(Phase::Approving, std::nullopt), Fill::None, nullptr, ""},
                 Case{"approving, detail", with(Phase::Approving, d), Fill::Neutral, &Palette::text_secondary, d},
                 Case{"not connected", with(Phase::NotConnected, std::nullopt), Fill::None, nullptr, ""},
                 Case{"not connected, detail", with(Phase::NotConnected, d), Fill::Neutral, &Palette::text_secondary,
                      d},
                 Case{"connecting", with(Phase::Connecting, std::nullopt), Fill::None, nullptr, ""},
                 Case{"connecting, detail", with(Phase::Connecting, d), Fill::Neutral, &Palette::text_secondary, d},
                 Case{"reconnecting, detail", with(Phase::Reconnecting, d), Fill::Neutral, &Palette::text_secondary, d},
                 Case{"connected, none working", none_working, Fill::None, nullptr, ""},
                 Case{"connected, one working", one, Fill::Info, &Palette::accent,
                      "Codex is working on this computer."},
                 Case{"connected, two working", two, Fill::Info, &Palette::accent,
                      "Claude Code and Codex are working on this computer."},
                 Case{"disconnecting, detail", with(Phase::Disconnecting, d), Fill::None, nullptr, ""},
                 Case{"stopped", with(Phase::Stopped, std::nullopt), Fill::Attention, nullptr, ""},
                 Case{"stopped, detail", with(Phase::Stopped, d), Fill::Attention, nullptr, d},
             }) {
            const std::string name = c.name + (p->dark ? " (dark)" : "");
            WindowApp app = view_app(WindowKind::Panel);
            // Icons for every agent, so no letter badge shares the cards' fill.
            for (const char* id : {"claude", "cursor"})
                app.icons->agents.emplace(id, AgentTexture{Texture{fixtures::fake_texture(200), 40, 40}, false});
            RecordingViewport viewport;
            const auto drawn = draw_view(app, viewport, c.view, *p);
            // The card's top is 14 below the header.
            const float card_top = header_bottom() + 14;
            // The card lies between the header and the primary button.
            const ImRect above_button(0, card_top - 1, 340, app.controls.records.at(0).min.y - 1);
            std::optional<Box> card;
            // Searches each card fill in turn. Any shape found must belong to the case's expected
            // fill and start at card_top, and the last shape found is kept as the card.
            for (auto [fill, colour] : {std::pair{Fill::Info, p->info_card}, std::pair{Fill::Neutral, p->card},
                                        std::pair{Fill::Attention, p->attention_card}}) {
                for (const Box& b : shapes_of_colour(*drawn.list, colour.u32(), above_button, false, 1e6f)) {
                    EXPECT_EQ(fill, c.fill) << name;
                    EXPECT_NEAR(b.min_y, card_top, tol) << name;
                    card = b;
                }
            }
            // A card is drawn exactly when the case expects some fill.
            EXPECT_EQ(card.has_value(), c.fill != Fill::None) << name;
            if (!card) {
                // Without a card the agents heading follows the header.
                const auto heading = shapes_of_colour(*drawn.list, p->text_muted.u32(),
                                                      ImRect(10, header_bottom() + 1, 330, header_bottom() + 40));
                ASSERT_FALSE(heading.empty()) << name;
                // Without a card, the heading's top must fall between header_bottom + 13 and
                // header_bottom + 20.
                EXPECT_GE(heading[0].min_y, header_bottom() + 14 - 1) << name;
                EXPECT_LE(heading[0].min_y, header_bottom() + 14 + 6) << name;
                continue;
            }
            // The card spans the 16-point margins, from 16 to 324.
            EXPECT_NEAR(card->min_x, 16, tol) << name;
            EXPECT_NEAR(card->max_x, 324, tol) << name;
            const ImRect inside(card->min_x, card->min_y, card->max_x, card->max_y);
            const Colour heading = c.heading ? p->*c.heading : attention_colour(*p);
            const auto heading_glyphs = shapes_of_colour(*drawn.list, heading.u32(), inside, false, 1e6f);
            // The heading is one shape inside the card, starting about 12 in from the card's left
            // edge.
            ASSERT_EQ(heading_glyphs.size(), 1u) << name;
            EXPECT_GE(heading_glyphs[0].min_x, 28 - 1) << name;
            const auto body = shapes_of_colour(*drawn.list, p->text.u32(), inside, false, 1e6f);
            // Body text in the text colour is one shape when a body is expected and none
            // otherwise. That is why "approving, opened" must show its sentence while "setting up"
            // shows nothing.
            ASSERT_EQ(body.size(), c.body.empty() ? 0u : 1u) << name;
            if (!c.body.empty()) {
                // The wrap width 284 is the card's 308 width less 12 on each side. The body starts
                // at 28, so its right edge minus 28 should equal the laid-out width.
                const float width =
                    layout_text(c.body, TextStyle{.family = Family::Semibold, .size = 13, .wrap_width = 284}).size.x;
                EXPECT_NEAR(body[0].max_x - 28, width, 1.5) << name;
                EXPECT_GE(body[0].min_x, 28 - 1) << name;
                // Bottom padding of about 12 below the body, allowing 6 either way.
                EXPECT_NEAR(card->max_y - body[0].max_y, 12, 6) << name;
            }
        }
    }
}

// For each prefix of five agents, three of them working, checks 38-high rows, rules between rows,
// working dots and badges, and the codex icon.
TEST(GuiCompactView, AgentRowsAre38HighWithRulesIconsAndWorkingDots) {
    GuiContext gui;
    const std::vector<Agent> all = {agent("codex", "Codex", true), agent("claude", "Claude Code"),
                                    agent("cursor", "Cursor", true), agent("grok", "Grok"),
                                    agent("other", "\u00c9lan", true)};
    std::vector<float> heights;
    // n runs from 0 to 5, each time drawing the first n agents, so window heights can be compared
    // step by step.
    for (std::size_t n = 0; n <= all.size(); ++n) {
        View view = base_view(Phase::Connecting);  // no status card
        view.installed = true;
        view.agents.assign(all.begin(), all.begin() + static_cast<long>(n));
        WindowApp app = view_app(WindowKind::Home);
        RecordingViewport viewport;
        const auto drawn = draw_view(app, viewport, view, light_palette);
        heights.push_back(drawn.height);
        // The agents' rows end 12 above the button.
        const ControlRecord* button = record(app, "Open Velmora");
        ASSERT_NE(button, nullptr);
        // Rows stack upward from the button: the last row ends 12 above it, and each row is 38
        // high. With a button top of 300 and n = 3, the first row starts at 300 − 12 − 114 = 174.
        const float first_row = button->min.y - 12 - 38 * static_cast<float>(n);
        const ImRect rows(0, header_bottom(), 340, button->min.y - 1);
        // With no agents, only the height is recorded.
        if (n == 0) continue;

        const auto rules = shapes_of_colour(*drawn.list, light_palette.line.u32(), rows);
        // Rules are drawn only between rows, so n − 1 of them. Each is 1 high, spans 16 to 324,
        // and sits on a row boundary.
        ASSERT_EQ(rules.size(), n - 1) << n;
        for (std::size_t i = 0; i < rules.size(); ++i) {
            EXPECT_NEAR(rules[i].min_y, first_row + 38 * static_cast<float>(i + 1), tol) << n;
            EXPECT_NEAR(rules[i].max_y - rules[i].min_y, 1, tol);
            EXPECT_NEAR(rules[i].min_x, 16, tol);
            EXPECT_NEAR(rules[i].max_x, 324, tol);
        }
        // Working dots use the accent colour in the strip from x 310 to 330.
        const auto dots =
            shapes_of_colour(*drawn.list, light_palette.accent.u32(), ImRect(310, rows.Min.y, 330, rows.Max.y));
        std::size_t working = 0;
        // Walks the agents in order. Each working agent must have the next dot, centred at x 320,
        // 8 wide, and at its row's vertical middle (row top + 19).
        for (std::size_t i = 0; i < n; ++i) {
            if (!all[i].working) continue;
            ASSERT_LT(working, dots.size()) << n;
            EXPECT_NEAR((dots[working].min_x + dots[working].max_x) / 2, 320, 0.05);
            EXPECT_NEAR(dots[working].max_x - dots[working].min_x, 8, 0.05);
            EXPECT_NEAR((dots[working].min_y + dots[working].max_y) / 2, first_row + 38 * static_cast<float>(i) + 19,
                        0.05);
            ++working;
        }
        // No dot is drawn for an agent that isn't working.
        EXPECT_EQ(dots.size(), working) << n;
        // "Working" ends at 306, once per working agent.
        const auto badges = shapes_of_colour(*drawn.list, light_palette.text_muted.u32(),
                                             ImRect(200, rows.Min.y + 30, 310, rows.Max.y), false, 8);
        EXPECT_EQ(badges.size(), working) << n;
        for (const Box& b : badges) EXPECT_NEAR(b.max_x, 306, 1.5);
        // The codex icon, tinted with the text colour, in the first row.
        const auto icon = fixtures::vertices_of_texture(*drawn.list, fixtures::fake_texture(fixtures::codex_id));
        ASSERT_FALSE(icon.empty());
        for (const ImDrawVert& v : icon) {
            EXPECT_EQ(v.col, light_palette.text.u32());
            // The icon occupies a 20×20 square, from x 16 to 36, starting 9 below the first row's
            // top. Codex is first in every prefix.
            EXPECT_TRUE(fixtures::inside(v.pos, 16, first_row + 9, 36, first_row + 29));
        }
    }
    // From n = 2 onward, each added agent grows the window by exactly 38. The step from zero to
    // one is not checked.
    for (std::size_t n = 2; n < heights.size(); ++n) EXPECT_NEAR(heights[n] - heights[n - 1], 38, tol) << n;
}

// With no agents, one sentence explains the empty list. Its wording depends on whether the app is
// installed.
TEST(GuiCompactView, EmptyAgentListSaysWhySentenceDependingOnInstall) {
    GuiContext gui;
    for (bool installed : {false, true}) {
        const std::string sentence =
            installed ? "No agents found yet. Install Claude Code or Codex to use them from your boards."
                      : "Your agents show here once setup finishes.";
        View view = base_view(Phase::NotConnected);
        view.installed = installed;
        WindowApp app = view_app(WindowKind::Home);
        RecordingViewport viewport;
        const auto drawn = draw_view(app, viewport, view, light_palette);
        const ControlRecord* button = record(app, "Connect");
        ASSERT_NE(button, nullptr);
        // Exactly one secondary-colour text shape lies between the header and the button.
        const auto text = shapes_of_colour(*drawn.list, light_palette.text_secondary.u32(),
                                           ImRect(0, header_bottom(), 340, button->min.y), false, 1e6f);
        ASSERT_EQ(text.size(), 1u);
        const LaidText laid =
            layout_text(sentence, TextStyle{.family = Family::Proportional, .size = 12.5f, .wrap_width = 308});
        EXPECT_NEAR(text[0].max_x - text[0].min_x, laid.size.x, 1.5) << installed;
        EXPECT_LE(text[0].max_x, 324) << installed;
        // At that width the installed sentence wraps to two rows and the other fits on one.
        EXPECT_EQ(laid.rows, installed ? 2 : 1);
        // The button follows the text's height by 26.
        const float heading_bottom =
            header_bottom() + 14 +
            layout_text("AGENTS ON THIS COMPUTER",
                        TextStyle{.family = Family::Semibold, .size = 11, .letter_spacing = 0.08f})
                .size.y +
            2;
        // The button's top is header_bottom + 14 + heading height + 2 + sentence height + 26.
        EXPECT_NEAR(button->min.y, heading_bottom + laid.size.y + 26, tol) << installed;
    }
}

// For each phase and theme, checks the primary button's label, whether it is enabled, its fill and
// label colours, and where the Settings and Quit links sit below it.
TEST(GuiCompactView, PrimaryButtonByPhaseAndItsFillsPerTheme) {
    GuiContext gui;
    struct Case {
        Phase phase;
        bool opened;
        std::string label;
        bool enabled;
    };
    for (const Palette* p : {&light_palette, &dark_palette}) {
        for (const Case& c : {
                 Case{Phase::SettingUp, false, "Setting up\u2026", false},
                 Case{Phase::Approving, true, "Open the page again", true},
                 Case{Phase::Approving, false, "Connect", true},
                 Case{Phase::Connecting, false, "Open Velmora", true},
                 Case{Phase::Connected, false, "Open Velmora", true},
                 Case{Phase::Reconnecting, false, "Open Velmora", true},
                 Case{Phase::NotConnected, false, "Connect", true},
                 Case{Phase::Disconnecting, false, "Disconnecting\u2026", false},
                 Case{Phase::Stopped, false, "Try again", true},
             }) {
            WindowApp app = view_app(WindowKind::Panel);
            RecordingViewport viewport;
            // Keeps the pointer off the button so no hover state changes its fill.
            ImGui::GetIO().MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
            View view = base_view(c.phase);
            view.approval_opened = c.opened;
            const auto drawn = draw_view(app, viewport, view, *p);
            const auto labels = control_labels(app);
            // The panel's compact view records four controls in this order: the primary button,
            // Settings, Quit, and the footer's idle update link.
            ASSERT_EQ(labels.size(), 4u) << c.label;
            EXPECT_EQ(labels, (std::vector<std::string>{c.label, "Settings", "Quit", "Check for updates"}));
            const ControlRecord& button = app.controls.records[0];
            EXPECT_EQ(button.enabled, c.enabled) << c.label;
            EXPECT_NEAR(button.min.x, 16, tol);
            EXPECT_NEAR(button.max.x, 324, tol);
            EXPECT_NEAR(button.max.y - button.min.y, 36, tol);
            // A disabled button uses card in the dark theme and line in the light one.
            const Colour fill = c.enabled ? p->button : (p->dark ? p->card : p->line);
            const auto fills = shapes_of_colour(
                *drawn.list, fill.u32(), ImRect(button.min.x, button.min.y, button.max.x, button.max.y), false, 1e6f);
            ASSERT_EQ(fills.size(), 1u) << c.label;
            EXPECT_NEAR(fills[0].max_y - fills[0].min_y, 36, tol) << c.label;
            const ImU32 label_colour = c.enabled ? IM_COL32_WHITE : p->text_muted.u32();
            const auto label = shapes_of_colour(
                *drawn.list, label_colour, ImRect(button.min.x, button.min.y, button.max.x, button.max.y), false, 1e6f);
            ASSERT_EQ(label.size(), 1u) << c.label;
            // The label is centred on 170, the middle of 16 to 324.
            EXPECT_NEAR((label[0].min_x + label[0].max_x) / 2, 170, 1.5) << c.label;
            // The links, 12 below the button with their tops aligned.
            const ControlRecord& settings = app.controls.records[1];
            const ControlRecord& quit = app.controls.records[2];
            // Link records extend 3 beyond their text. So the Settings text starts 12 below the
            // button and at x 16, and Quit's text ends at 324.
            EXPECT_NEAR(settings.min.y + 3, button.max.y + 12, tol);
            EXPECT_NEAR(quit.min.y, settings.min.y, tol);
            EXPECT_NEAR(settings.min.x + 3, 16, tol);
            EXPECT_NEAR(quit.max.x - 3, 324, tol);
        }
    }
}

// Which rows the settings list shows for each capability and phase, and its 38-point row rhythm
// with rules between rows.
TEST(GuiCompactView, SettingsListRowsFollowTheView) {
    GuiContext gui;
    const std::string start = "Start when I log in", check = "Check for updates", log = "Show technical log",
                      disconnect = "Disconnect this computer\u2026",
                      remove = "Remove Velmora Sync from this computer\u2026";
    struct Case {
        std::string name;
        Phase phase;
        bool can_start, installed, can_uninstall;
        std::vector<std::string> rows;
    };
    for (const Case& c : {
             // Start shows only with can_start, and Remove only with can_uninstall. Disconnect
             // also depends on phase: SettingUp with everything allowed still drops it.
             Case{"everything", Phase::Connected, true, true, true, {start, check, log, disconnect, remove}},
             Case{"no login item", Phase::Connected, false, true, true, {check, log, disconnect, remove}},
             Case{"not installed", Phase::Connected, true, false, true, {start, check, log, remove}},
             Case{"no uninstall", Phase::Connected, true, true, false, {start, check, log, disconnect}},
             Case{"setting up", Phase::SettingUp, true, true, true, {start, check, log, remove}},
             Case{"not connected", Phase::NotConnected, true, true, false, {start, check, log}},
             Case{"disconnecting", Phase::Disconnecting, false, true, false, {check, log}},
             Case{"stopped", Phase::Stopped, false, true, false, {check, log, disconnect}},
             Case{"approving", Phase::Approving, false, true, false, {check, log, disconnect}},
         }) {
        View view = base_view(c.phase);
        view.can_start_at_login = c.can_start;
        view.installed = c.installed;
        view.can_uninstall = c.can_uninstall;
        WindowApp app = view_app(WindowKind::Home);
        app.settings_open = true;
        RecordingViewport viewport;
        const auto drawn = draw_view(app, viewport, view, light_palette);
        std::vector<std::string> expected = c.rows;
        // After the rows come Back, Quit and the footer's update link.
        expected.insert(expected.end(), {"Back", "Quit", "Check for updates"});
        EXPECT_EQ(control_labels(app), expected) << c.name;

        // 38 per row, a rule between rows, Back 12 below the last.
        const ControlRecord& first = app.controls.records[0];
        // A checkbox's middle is taken as 3 + 8 below its record's top, while other rows are
        // centred on their record. list_top is then half a row, 19, above that middle.
        const float first_middle =
            first.role == ControlRole::CheckBox ? first.min.y + 3 + 8 : (first.min.y + first.max.y) / 2;
        const float list_top = first_middle - 19;
        const std::size_t rows = c.rows.size();
        for (std::size_t i = 1; i < rows; ++i) {
            const ControlRecord& r = app.controls.records[i];
            EXPECT_NEAR((r.min.y + r.max.y) / 2, list_top + 38 * static_cast<float>(i) + 19, tol) << c.name << i;
            // Later rows start at x 13, 3 left of the 16 margin, matching the link records'
            // 3-point overhang.
            EXPECT_NEAR(r.min.x, 16 - 3, tol);
        }
        const ControlRecord& back = app.controls.records[rows];
        // Back's text starts 12 below the last row.
        EXPECT_NEAR(back.min.y + 3, list_top + 38 * static_cast<float>(rows) + 12, tol) << c.name;
        const auto rules =
            shapes_of_colour(*drawn.list, light_palette.line.u32(), ImRect(0, list_top - 1, 340, back.min.y));
        // One rule between each pair of rows, none above the first or below the last.
        ASSERT_EQ(rules.size(), rows - 1) << c.name;
        for (std::size_t i = 0; i + 1 < rows; ++i) {
            EXPECT_NEAR(rules[i].min_y, list_top + 38 * static_cast<float>(i + 1), tol) << c.name;
        }
    }
}

// Names of 4 and 200 characters, with and without spaces, wrap beside the pill and are cut to two
// lines.
TEST(GuiCompactView, LongComputerNameShowsAtMostTwoLinesBesideThePill) {
    GuiContext gui;
    std::string words;
    while (words.size() < 200) words += "workstation ";
    // 200 characters of repeated words. The third name is 200 'W's with no spaces at all.
    words.resize(200);
    const float pill_left = 324 - width_of("Connected", Family::Semibold, 12);
    // The name wraps 20 left of the pill. Since it starts at x 58, the wrap width is wrap_right −
    // 58.
    const float wrap_right = pill_left - 20;
    for (const std::string& name : {std::string("desk"), words, std::string(200, 'W')}) {
        View view = base_view(Phase::Connected);
        view.computer = name;
        WindowApp app = view_app(WindowKind::Panel);
        RecordingViewport viewport;
        const auto drawn = draw_view(app, viewport, view, light_palette);
        const LaidText laid =
            layout_text(name, TextStyle{.family = Family::Proportional, .size = 12, .wrap_width = wrap_right - 58});
        // The header grows with the name but clamps it between 14 and 32, so bottom is at most 36
        // + 32 = 68.
        const float bottom = 36 + std::max(14.0f, std::min(laid.size.y, 32.0f));
        const auto shown =
            shapes_of_colour(*drawn.list, light_palette.text_muted.u32(), ImRect(0, 30, 340, bottom + 10), false, 1e6f);
        // The name is one shape, inside 58..wrap_right, and never below 68.
        ASSERT_EQ(shown.size(), 1u) << name.size();
        EXPECT_GE(shown[0].min_x, 58 - 1);
        EXPECT_LE(shown[0].max_x, wrap_right) << name.size();
        EXPECT_LE(shown[0].max_y, 36 + 32) << name.size();
        // When the full name needs more than two rows, the drawn text must reach past the first
        // row's height, so the second line is visible.
        if (laid.rows > 2) {
            EXPECT_GT(shown[0].max_y, 36 + laid.size.y / static_cast<float>(laid.rows));  // the second line shows
        }
        // The agents heading starts 14 below the header, which never grows past 68.
        const auto heading = shapes_of_colour(*drawn.list, light_palette.text_muted.u32(),
                                              ImRect(0, bottom + 10, 340, bottom + 40), false, 1e6f);
        ASSERT_EQ(heading.size(), 1u);
        EXPECT_LE(bottom, 68);
        EXPECT_GE(heading[0].min_y, bottom + 14 - 1);
    }
}

// A 600-character detail in the Stopped card wraps to many lines, and the card and everything
// after it move down.
TEST(GuiCompactView, LongDetailWrapsInsideTheCardWhichGrowsWithIt) {
    GuiContext gui;
    std::string detail;
    while (detail.size() < 600) detail += "Velmora Sync could not start the sync application on this computer. ";
    detail.resize(600);
    View view = base_view(Phase::Stopped);
    view.detail = detail;
    WindowApp app = view_app(WindowKind::Home);
    RecordingViewport viewport;
    const auto drawn = draw_view(app, viewport, view, light_palette);
    const auto card =
        shapes_of_colour(*drawn.list, light_palette.attention_card.u32(), fixtures::everywhere(), false, 1e6f);
    ASSERT_EQ(card.size(), 1u);
    const auto body = shapes_of_colour(*drawn.list, light_palette.text.u32(),
                                       ImRect(card[0].min_x, card[0].min_y, card[0].max_x, card[0].max_y), false, 1e6f);
    ASSERT_EQ(body.size(), 1u);
    EXPECT_GE(body[0].min_x, 28 - 1);
    // The body stays within x 28 to 312, the card's inner width.
    EXPECT_LE(body[0].max_x, 28 + 284);
    EXPECT_GT(body[0].max_y - body[0].min_y, 100);  // many lines
    // The body ends at least about 12 above the card's bottom, allowing 4.
    EXPECT_LE(body[0].max_y, card[0].max_y - 12 + 4);
    // What follows starts below the card.
    const ControlRecord* button = record(app, "Try again");
    ASSERT_NE(button, nullptr);
    // The button and the agents heading both start more than 14 below the card.
    EXPECT_GT(button->min.y, card[0].max_y + 14);
    const auto heading = shapes_of_colour(*drawn.list, light_palette.text_muted.u32(),
                                          ImRect(0, card[0].max_y, 340, button->min.y), false, 1e6f);
    ASSERT_EQ(heading.size(), 1u);
    EXPECT_GE(heading[0].min_y, card[0].max_y + 14 - 1);
}

// For each dialog, theme, and settings state, the dialog replaces the card, the agent rows and the
// list with a title, a body and two buttons.
TEST(GuiCompactView, DialogsReplaceCardAndListWithTitleBodyAndTwoButtons) {
    GuiContext gui;
    struct Case {
        ConfirmDialog dialog;
        std::string button;
    };
    for (const Palette* p : {&light_palette, &dark_palette}) {
        for (const Case& c : {Case{ConfirmDialog::Disconnect, "Disconnect"}, Case{ConfirmDialog::Remove, "Remove"}}) {
            for (bool settings : {false, true}) {
                View view = base_view(Phase::Stopped);  // a card would show without the dialog
                view.installed = true;
                view.agents = {agent("codex", "Codex")};
                WindowApp app = view_app(WindowKind::Panel);
                app.dialog = c.dialog;
                app.settings_open = settings;
                RecordingViewport viewport;
                const auto drawn = draw_view(app, viewport, view, *p);
                // Only the action, Cancel and the footer link are recorded; Settings, Quit and the
                // list rows are gone whether or not settings was open.
                EXPECT_EQ(control_labels(app), (std::vector<std::string>{c.button, "Cancel", "Check for updates"}));
                // No attention card and no agent icon are drawn behind the dialog.
                EXPECT_TRUE(shapes_of_colour(*drawn.list, p->attention_card.u32(), fixtures::everywhere()).empty());
                EXPECT_TRUE(
                    fixtures::vertices_of_texture(*drawn.list, fixtures::fake_texture(fixtures::codex_id)).empty());
                const ControlRecord& action = app.controls.records[0];
                const ControlRecord& cancel = app.controls.records[1];
                // The buttons sit side by side, 16–166 and 174–324: each 150 wide with an 8-point
                // gap.
                EXPECT_NEAR(action.min.x, 16, tol);
                EXPECT_NEAR(action.max.x, 166, tol);
                EXPECT_NEAR(cancel.min.x, 174, tol);
                EXPECT_NEAR(cancel.max.x, 324, tol);
                EXPECT_NEAR(cancel.min.y, action.min.y, tol);
                EXPECT_NEAR(action.max.y - action.min.y, 36, tol);
                const ImRect cancel_rect(cancel.min.x, cancel.min.y, cancel.max.x, cancel.max.y);
                // Cancel is outlined in the line colour with a text-coloured label, while the
                // action is filled with the button colour.
                const auto outline = shapes_of_colour(*drawn.list, p->line.u32(), cancel_rect, false, 1e6f);
                ASSERT_EQ(outline.size(), 1u);
                EXPECT_NEAR(outline[0].min_x, 174, tol);
                EXPECT_NEAR(outline[0].max_y, cancel.max.y, tol);
                EXPECT_FALSE(shapes_of_colour(*drawn.list, p->text.u32(), cancel_rect).empty());  // its label
                const auto action_fill =
                    shapes_of_colour(*drawn.list, p->button.u32(),
                                     ImRect(action.min.x, action.min.y, action.max.x, action.max.y), false, 1e6f);
                ASSERT_EQ(action_fill.size(), 1u);
                // The footer's rule 12 below the buttons.
                const auto rule = shapes_of_colour(*drawn.list, p->line.u32(), ImRect(0, cancel.max.y + 1, 340, 2000));
                ASSERT_EQ(rule.size(), 1u);
                EXPECT_NEAR(rule[0].min_y, cancel.max.y + 12, tol);
                // Title (text) above body (secondary) above the buttons.
                const auto title = shapes_of_colour(*drawn.list, p->text.u32(),
                                                    ImRect(0, header_bottom(), 340, action.min.y), false, 1e6f);
                const auto body = shapes_of_colour(*drawn.list, p->text_secondary.u32(),
                                                   ImRect(0, header_bottom(), 340, action.min.y), false, 1e6f);
                ASSERT_EQ(title.size(), 1u);
                ASSERT_EQ(body.size(), 1u);
                EXPECT_LT(title[0].max_y, body[0].min_y);
                // The body ends about 14 above the buttons, allowing 4.
                EXPECT_LE(body[0].max_y, action.min.y - 14 + 4);
                EXPECT_LE(std::max(title[0].max_x, body[0].max_x), 324);
            }
        }
    }
}

// Each update state sets the footer's right-hand text: states with a link add a control, and the
// others show muted text.
TEST(GuiCompactView, FooterShowsTheUpdateControlOfEveryUpdateState) {
    GuiContext gui;
    struct Case {
        UpdateState state;
        std::string label;
        bool link;
    };
    for (const Case& c :
         {Case{UpdateState::Idle, "Check for updates", true}, Case{UpdateState::Checking, "Checking\u2026", false},
          Case{UpdateState::UpToDate, "Up to date", false}, Case{UpdateState::Ready, "Restart to update", true},
          Case{UpdateState::Manual, "Get version 1.2.0", true},
          Case{UpdateState::Failed, "Couldn't check for updates", true}}) {
        View view = base_view(Phase::Connected);
        view.update = c.state;
        view.update_version = "1.2.0";
        WindowApp app = view_app(WindowKind::Home);
        RecordingViewport viewport;
        ImGui::GetIO().MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
        const auto drawn = draw_view(app, viewport, view, dark_palette);
        const ControlRecord& settings = app.controls.records[1];
        // The footer line sits 22 below the Settings text's bottom, since the record extends 3
        // past the text. The window height is that line plus the version line's height plus 16.
        const float line_y = settings.max.y - 3 + 22;
        const float version_h =
            layout_text("Version 1.0.5", TextStyle{.family = Family::Proportional, .size = 12}).size.y;
        EXPECT_NEAR(drawn.height, line_y + version_h + 16, tol) << c.label;
        const auto labels = control_labels(app);
        // Only link states add a record, and it is the last one.
        EXPECT_EQ(labels.back() == c.label, c.link) << c.label;
        EXPECT_EQ(labels.size(), c.link ? 4u : 3u) << c.label;
        const ImU32 colour = c.link ? dark_palette.accent.u32() : dark_palette.text_muted.u32();
        // Text right of x 120 is the update control. The version text lies left of 120.
        const auto text = shapes_of_colour(*drawn.list, colour, ImRect(120, line_y - 1, 340, 2000), false, 1e6f);
        ASSERT_EQ(text.size(), 1u) << c.label;
        const Family family = c.link ? Family::Semibold : Family::Proportional;
        // Links use the semibold family and plain states the proportional one, both right-aligned
        // to 324.
        EXPECT_NEAR(text[0].max_x - text[0].min_x, width_of(c.label, family, 12), 1.5) << c.label;
        EXPECT_NEAR(text[0].max_x, 324, 1.5) << c.label;
        // The version line on the left.
        const auto version =
            shapes_of_colour(*drawn.list, dark_palette.text_muted.u32(), ImRect(0, line_y - 1, 120, 2000), false, 1e6f);
        ASSERT_EQ(version.size(), 1u);
        EXPECT_NEAR(version[0].min_x, 16, 1.5);
    }
}

// Walks Settings, Back, each row's dialog, Cancel, and confirm, checking settings_open and dialog
// after each press.
TEST(GuiCompactView, SettingsBackDialogCancelAndConfirmMoveBetweenTheViews) {
    GuiContext gui;
    View view = base_view(Phase::Connected);
    view.installed = true;
    view.can_uninstall = true;
    WindowApp app = view_app(WindowKind::Home);
    RecordingViewport viewport;
    draw_view(app, viewport, view, light_palette);
    // Each press changes app state, so the next press needs a redraw first to rebuild the records
    // it searches.
    ASSERT_TRUE(press(app, viewport, view, "Settings"));
    EXPECT_TRUE(app.settings_open);
    draw_view(app, viewport, view, light_palette);
    ASSERT_TRUE(press(app, viewport, view, "Back"));
    EXPECT_FALSE(app.settings_open);

    struct Case {
        std::string row;
        ConfirmDialog dialog;
        std::string action;
    };
    for (const Case& c : {Case{"Disconnect this computer\u2026", ConfirmDialog::Disconnect, "Disconnect"},
                          Case{"Remove Velmora Sync from this computer\u2026", ConfirmDialog::Remove, "Remove"}}) {
        app.settings_open = true;
        draw_view(app, viewport, view, light_palette);
        ASSERT_TRUE(press(app, viewport, view, c.row));
        EXPECT_EQ(app.dialog, c.dialog);
        draw_view(app, viewport, view, light_palette);
        ASSERT_TRUE(press(app, viewport, view, "Cancel"));
        EXPECT_FALSE(app.dialog.has_value());
        // Cancel returns to the settings list.
        EXPECT_TRUE(app.settings_open);  // back to the list
        draw_view(app, viewport, view, light_palette);
        ASSERT_TRUE(press(app, viewport, view, c.row));
        draw_view(app, viewport, view, light_palette);
        ASSERT_TRUE(press(app, viewport, view, c.action));
        EXPECT_FALSE(app.dialog.has_value());
        // Confirming leaves both the dialog and the list, back to the compact view.
        EXPECT_FALSE(app.settings_open);  // back to the compact view
    }
    // None of these moves closes the window.
    EXPECT_EQ(viewport.closes, 0);
}

// first_working_agent returns the first working agent at or after next and moves next one past it.
// Here b at index 1 sets next to 2, and d at index 3 sets next to 4. A further call returns
// nothing and leaves next at the list's size. An empty list returns nothing.
TEST(GuiCompactView, FirstWorkingAgentStepsThroughTheWorkingOnesInOrder) {
    const std::vector<Agent> agents = {agent("a", "A"), agent("b", "B", true), agent("c", "C"), agent("d", "D", true)};
    std::size_t next = 0;
    auto first = first_working_agent(agents, next);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id, "b");
    EXPECT_EQ(next, 2u);
    auto second = first_working_agent(agents, next);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->id, "d");
    EXPECT_FALSE(first_working_agent(agents, next));
    EXPECT_EQ(next, agents.size());
    std::size_t none = 0;
    EXPECT_FALSE(first_working_agent({}, none));
}

TEST(GuiCompactView, FileUrlPercentEncodesAllButUnreservedAndSlash) {
    struct Case {
        std::string path, url;
    };
    for (const Case& c : {Case{"/home/u/.velmora/logs/sync.log", "file:///home/u/.velmora/logs/sync.log"},
                          Case{"/home/Jo Ann/#1/100%/sync.log", "file:///home/Jo%20Ann/%231/100%25/sync.log"},
                          Case{"/h/\u00e9t\u00e9~_-", "file:///h/%C3%A9t%C3%A9~_-"}, Case{"", "file://"}}) {
        EXPECT_EQ(file_url(c.path), c.url);
    }
}

// VELMORA_SYNC_FAKE_UI chooses a dialog during a single window_update. "confirm" opens Disconnect,
// "confirm-remove" opens Remove, and "remove" opens none. Every value leaves settings closed.
TEST(GuiCompactView, FakeUiOpensEitherDialogForScreenshots) {
    GuiContext gui;
    struct Case {
        std::string value;
        std::optional<ConfirmDialog> dialog;
    };
    for (const Case& c : {Case{"confirm", ConfirmDialog::Disconnect}, Case{"confirm-remove", ConfirmDialog::Remove},
                          Case{"remove", std::nullopt}}) {
        // A new EnvGuard for each iteration, so the variable set below lasts only for that case.
        EnvGuard env;
        env.set("VELMORA_SYNC_FAKE_UI", c.value);
        WindowApp app = view_app(WindowKind::Home);
        app.settings_open = true;
        app.screenshot_path = "/nonexistent/shot.png";
        app.view->view = base_view(Phase::Connected);
        RecordingViewport viewport;
        // One frame through window_update itself, between NewFrame and Render, rather than through
        // draw_view.
        ImGui::NewFrame();
        window_update(app, FrameInput{}, viewport);
        ImGui::Render();
        EXPECT_EQ(app.dialog, c.dialog) << c.value;
        EXPECT_FALSE(app.settings_open) << c.value;
        if (c.dialog) {
            // When a dialog opens, the first recorded control is its action button.
            EXPECT_EQ(app.controls.records.at(0).label, *c.dialog == ConfirmDialog::Remove ? "Remove" : "Disconnect");
        }
    }
}

}  // namespace
}  // namespace velmora::gui_view_compact_test
