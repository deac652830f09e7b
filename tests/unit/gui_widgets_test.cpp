// The window's widgets drawn through a real ImGui context: their geometry
// read back from the draw list, their keyboard focus and their clicks.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "gui/window/controls.h"
#include "gui/window/views/widgets.h"
#include "gui_frame_fixture.h"

namespace velmora::gui_widgets_test {
namespace {

using fixtures::GuiContext;
using fixtures::positions_of_colour;
using fixtures::vertices_of_colour;
using fixtures::widget_frame;

// Stops only this helper, not the calling test, when no vertex of the colour was drawn, since an
// empty box's edges would be meaningless. Otherwise each edge must match to within 1e-3, and
// `what` labels the failure.
void expect_box(const fixtures::Box& box, float min_x, float min_y, float max_x, float max_y, const char* what) {
    ASSERT_GT(box.vertices, 0) << what;
    EXPECT_NEAR(box.min_x, min_x, 1e-3) << what;
    EXPECT_NEAR(box.min_y, min_y, 1e-3) << what;
    EXPECT_NEAR(box.max_x, max_x, 1e-3) << what;
    EXPECT_NEAR(box.max_y, max_y, 1e-3) << what;
}

// Projects p onto the line through a and b and clamps t to [0, 1], so points past an end are
// measured to that end. Example: p (3, 1), a (0, 0), b (2, 0) gives t = 6/4 = 1.5, clamped to 1,
// and a distance of hypot(1, 1) ≈ 1.414.
float distance_to_segment(ImVec2 p, ImVec2 a, ImVec2 b) {
    const float dx = b.x - a.x, dy = b.y - a.y;
    float t = ((p.x - a.x) * dx + (p.y - a.y) * dy) / (dx * dx + dy * dy);
    t = std::clamp(t, 0.0f, 1.0f);
    return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

// The stroke is one quad per segment, in order: each quad's corners lie half
// the stroke width from its own segment, two at each of its ends.
void expect_polyline(const ImDrawList& list, ImU32 colour, std::vector<ImVec2> points, float width) {
    // The test relies on these positions coming back in draw order, so each run of four belongs to
    // one segment.
    const auto vertices = positions_of_colour(list, colour);
    // n points make n - 1 segments of four corners each: the three-point ticks below expect 8
    // vertices.
    ASSERT_EQ(vertices.size(), 4 * (points.size() - 1));
    for (std::size_t i = 0; i + 1 < points.size(); ++i) {
        int near_start = 0, near_end = 0;
        // Vertices 4i to 4i + 3 are the quad of segment i.
        for (std::size_t k = 4 * i; k < 4 * i + 4; ++k) {
            const ImVec2 v = vertices[k];
            // Every corner sits half the stroke width from its own segment, so the stroke is
            // centred on the line.
            EXPECT_NEAR(distance_to_segment(v, points[i], points[i + 1]), width / 2, 1e-3) << v.x << "," << v.y;
            const ImVec2 a = points[i], b = points[i + 1];
            // A corner counts for an end when it lies exactly half the width from that endpoint,
            // that is, square beside it rather than pushed out along the segment.
            if (std::abs(std::hypot(v.x - a.x, v.y - a.y) - width / 2) < 1e-3f) ++near_start;
            if (std::abs(std::hypot(v.x - b.x, v.y - b.y) - width / 2) < 1e-3f) ++near_end;
        }
        // Two corners at each end means the quad covers the whole segment, ending neither short
        // nor beyond it.
        EXPECT_EQ(near_start, 2) << "segment " << i;
        EXPECT_EQ(near_end, 2) << "segment " << i;
    }
}

TEST(GuiWidgets, FocusRingAppearsOnlyWithKeyboardFocusGrownOutsideTheRectangle) {
    GuiContext gui;
    Controls controls;
    // A 160 by 36 button whose edges the ring and fill boxes below are measured against.
    const ImRect rect(40, 50, 200, 86);
    const ImU32 ring = dark_palette.focus_ring.u32();
    // The same lambda is drawn every frame, so the one button keeps its single record across
    // frames.
    auto draw = [&](Ui& ui) { primary_button(ui, rect, "Connect", true, 8); };
    // With no keys pressed, nothing is focused and no vertex of the ring colour is drawn.
    EXPECT_EQ(vertices_of_colour(widget_frame(dark_palette, controls, {}, draw), ring).vertices, 0);
    const ImDrawList& focused = widget_frame(dark_palette, controls, KeyPresses{.tab = 1}, draw);
    // Grown by 2, then a stroke of 2 outside that edge: 4 beyond the button.
    expect_box(vertices_of_colour(focused, ring), 36, 46, 204, 90, "ring");
    // The ring adds no size to the fill, which stays exactly on the rectangle.
    expect_box(vertices_of_colour(focused, dark_palette.button.u32()), 40, 50, 200, 86, "fill");
    ASSERT_EQ(controls.records.size(), 1u);
    EXPECT_TRUE(controls.records[0].focused);
    // The focus came from Tab alone, with no pointer hovering any item.
    EXPECT_FALSE(ImGui::IsAnyItemHovered());
}

TEST(GuiWidgets, TabMovesFocusInDrawOrderAndEnterOrSpaceClicksTheFocusedControl) {
    GuiContext gui;
    Controls controls;
    std::vector<std::string> clicked;
    auto draw = [&](Ui& ui) {
        for (int i = 0; i < 3; ++i) {
            const std::string name = std::string(1, static_cast<char>('A' + i));
            // Buttons start at x 20, 80 and 140 and are 50 wide, so they never overlap.
            const float x = 20 + 60.0f * static_cast<float>(i);
            if (interact_button(ui, ImRect(x, 20, x + 50, 40), name, name, 4).clicked) clicked.push_back(name);
        }
    };
    // Returns "-" when no record is focused, which the steps compare against.
    auto focused_label = [&] {
        for (const ControlRecord& r : controls.records)
            if (r.focused) return r.label;
        return std::string("-");
    };
    struct Step {
        KeyPresses keys;
        std::string focused;
        std::vector<std::string> clicks;
    };
    // An empty first frame draws the three buttons before any key arrives, so the steps begin with
    // no control focused.
    widget_frame(light_palette, controls, {}, draw);
    for (const Step& step : {
             // Traced in order: Enter with no focus clicks nothing; Tab goes to A, two Tabs to C,
             // one more wraps to A; Shift+Tab wraps back to C, then B; Enter clicks B; a frame
             // with no keys keeps B focused without a click; two Spaces give B a single click; Tab
             // then Enter moves to C and clicks it.
             Step{KeyPresses{.enter = 1}, "-", {}},  // nothing focused: nothing to activate
             Step{KeyPresses{.tab = 1}, "A", {}}, Step{KeyPresses{.tab = 2}, "C", {}},
             Step{KeyPresses{.tab = 1}, "A", {}},  // wraps round
             Step{KeyPresses{.shift_tab = 1}, "C", {}}, Step{KeyPresses{.shift_tab = 1}, "B", {}},
             Step{KeyPresses{.enter = 1}, "B", {"B"}}, Step{KeyPresses{}, "B", {}},
             Step{KeyPresses{.space = 2}, "B", {"B"}},
             Step{KeyPresses{.enter = 1, .tab = 1}, "C", {"C"}},  // Tab then Return in one batch
         }) {
        // Cleared each step so the clicks checked are those of that step's frame alone.
        clicked.clear();
        widget_frame(light_palette, controls, step.keys, draw);
        EXPECT_EQ(focused_label(), step.focused);
        EXPECT_EQ(clicked, step.clicks) << step.focused;
    }
}

TEST(GuiWidgets, FocusOfAControlThatIsNoLongerDrawnIsDropped) {
    GuiContext gui;
    Controls controls;
    bool show_b = true;
    auto draw = [&](Ui& ui) {
        interact_button(ui, ImRect(0, 0, 10, 10), "A", "A", 0);
        if (show_b) interact_button(ui, ImRect(20, 0, 30, 10), "B", "B", 0);
    };
    widget_frame(light_palette, controls, {}, draw);
    // Two Tabs from the unfocused start land on the second control, B.
    widget_frame(light_palette, controls, KeyPresses{.tab = 2}, draw);
    ASSERT_TRUE(controls.records[1].focused);
    show_b = false;
    // A frame without B: the test expects the focus field to read 0, and one Tab then lands on A
    // as from an unfocused start.
    widget_frame(light_palette, controls, {}, draw);
    EXPECT_EQ(controls.focused, 0u);
    widget_frame(light_palette, controls, KeyPresses{.tab = 1}, draw);
    EXPECT_TRUE(controls.records[0].focused);
}

TEST(GuiWidgets, SameLabelInTwoSectionsAreTwoControls) {
    GuiContext gui;
    Controls controls;
    int settings_clicks = 0, footer_clicks = 0;
    auto draw = [&](Ui& ui) {
        // The ID scopes give the two identical labels different ids, so each link is its own
        // control.
        ImGui::PushID("settings");
        if (text_link(ui, Align::Left, false, "Check for updates", 0xff000000, 16, 100, 13).clicked) ++settings_clicks;
        ImGui::PopID();
        ImGui::PushID("footer");
        if (text_link(ui, Align::Right, false, "Check for updates", 0xff000000, 324, 300, 12).clicked) ++footer_clicks;
        ImGui::PopID();
    };
    widget_frame(light_palette, controls, {}, draw);
    ASSERT_EQ(controls.records.size(), 2u);
    EXPECT_NE(controls.records[0].id, controls.records[1].id);
    // Two Tabs pass the settings link and focus the footer one.
    widget_frame(light_palette, controls, KeyPresses{.tab = 2}, draw);
    EXPECT_FALSE(controls.records[0].focused);
    EXPECT_TRUE(controls.records[1].focused);
    // Return activates only the focused footer link.
    widget_frame(light_palette, controls, KeyPresses{.enter = 1}, draw);
    EXPECT_EQ(settings_clicks, 0);
    EXPECT_EQ(footer_clicks, 1);
}

TEST(GuiWidgets, PointerClickAndHoverOfEnabledAndDisabledButtons) {
    GuiContext gui;
    ImGuiIO& io = ImGui::GetIO();
    for (bool enabled : {true, false}) {
        // A fresh Controls for each pass, so focus and records from the enabled pass do not carry
        // into the disabled one.
        Controls controls;
        bool result = false;
        const ImRect rect(16, 200, 324, 236);
        auto draw = [&](Ui& ui) { result = primary_button(ui, rect, "Try again", enabled, 8); };
        // (100, 210) lies inside the button's rectangle, from 16 to 324 across and 200 to 236
        // down.
        io.MousePos = ImVec2(100, 210);
        io.MouseDown[0] = false;
        widget_frame(light_palette, controls, {}, draw);  // the window exists, so it can be hovered
        const ImDrawList& hovered = widget_frame(light_palette, controls, {}, draw);
        // The hand cursor shows over the button whether or not it is enabled.
        EXPECT_EQ(ImGui::GetMouseCursor(), ImGuiMouseCursor_Hand) << enabled;
        // Under the pointer, an enabled button fills with the hover colour and a disabled one with
        // the line colour.
        const ImU32 fill = enabled ? light_palette.button_hover.u32() : light_palette.line.u32();
        expect_box(vertices_of_colour(hovered, fill), 16, 200, 324, 236, "fill under the pointer");
        // The press frame alone reports no click; the release in the next frame completes it, and
        // only when enabled.
        io.MouseDown[0] = true;
        widget_frame(light_palette, controls, {}, draw);
        EXPECT_FALSE(result);
        io.MouseDown[0] = false;
        widget_frame(light_palette, controls, {}, draw);
        EXPECT_EQ(result, enabled);
        // The record keeps the enabled flag passed to the button.
        EXPECT_EQ(controls.records[0].enabled, enabled);

        // Keyboard: a disabled button takes focus but never reports a click.
        io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
        // The pointer is moved off every item first, so focus and activation below come from the
        // keyboard alone.
        widget_frame(light_palette, controls, KeyPresses{.tab = 1}, draw);
        EXPECT_TRUE(controls.records[0].focused);
        widget_frame(light_palette, controls, KeyPresses{.space = 1}, draw);
        // `result` is reassigned each frame, so Space sets it true only for the enabled button.
        EXPECT_EQ(result, enabled);
    }
}

TEST(GuiWidgets, LinkTakesTheAccentUnderThePointerAndIsPlacedByItsAlignment) {
    GuiContext gui;
    ImGuiIO& io = ImGui::GetIO();
    Controls controls;
    const ImU32 base = light_palette.text_secondary.u32();
    LinkResult link;
    // Right-aligned to x 324, with its vertical centre at y 100, in text size 13.
    auto draw = [&](Ui& ui) { link = text_link(ui, Align::Right, true, "Quit", base, 324, 100, 13); };
    // With the pointer off every item, the link draws in its base colour.
    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    const ImDrawList& idle = widget_frame(light_palette, controls, {}, draw);
    EXPECT_FLOAT_EQ(link.rect.Max.x, 324);
    EXPECT_FLOAT_EQ((link.rect.Min.y + link.rect.Max.y) / 2, 100);
    EXPECT_GT(vertices_of_colour(idle, base).vertices, 0);
    // The hit area is the text grown by 3.
    EXPECT_FLOAT_EQ(controls.records[0].max.x, 327);
    // The hit area's top edge is also 3 above the text's.
    EXPECT_FLOAT_EQ(controls.records[0].min.y, link.rect.Min.y - 3);
    // x 326 lies between the text's right edge at 324 and the hit area's edge at 327.
    io.MousePos = ImVec2(326, 100);  // outside the text, inside the grown area
    const ImDrawList& hovered = widget_frame(light_palette, controls, {}, draw);
    // Under the pointer, the base colour is gone entirely and the accent replaces it.
    EXPECT_EQ(vertices_of_colour(hovered, base).vertices, 0);
    EXPECT_GT(vertices_of_colour(hovered, light_palette.accent.u32()).vertices, 0);
}

TEST(GuiWidgets, StartAtLoginCheckBoxOnAndOff) {
    GuiContext gui;
    Controls controls;
    // The box's top-left corner; every expected position below is measured from it.
    const float x = 30, y = 272;
    bool on = true;
    auto draw = [&](Ui& ui) { start_at_login_row(ui, on, x, y); };
    const ImDrawList& checked = widget_frame(light_palette, controls, {}, draw);
    // When on, the 16 by 16 box is filled with the button colour.
    expect_box(vertices_of_colour(checked, light_palette.button.u32()), x, y, x + 16, y + 16, "box when on");
    // Three tick points given from the box centre (x + 8, y + 8): (-4, +0.3), (-1.2, +3.1) and
    // (+4.2, -2.6), stroked 2 wide in white.
    expect_polyline(
        checked, IM_COL32_WHITE,
        {ImVec2(x + 8 - 4, y + 8 + 0.3f), ImVec2(x + 8 - 1.2f, y + 8 + 3.1f), ImVec2(x + 8 + 4.2f, y + 8 - 2.6f)}, 2);
    ASSERT_EQ(controls.records.size(), 1u);
    const ControlRecord& record = controls.records[0];
    EXPECT_EQ(record.role, ControlRole::CheckBox);
    EXPECT_EQ(record.label, "Start when I log in");
    EXPECT_TRUE(record.checked);
    // The label measured in the style the row draws it with, to predict where the hit area ends on
    // the right.
    const float label_width =
        layout_text("Start when I log in", TextStyle{.family = Family::Proportional, .size = 13}).size.x;
    EXPECT_FLOAT_EQ(record.min.x, x - 3);
    EXPECT_FLOAT_EQ(record.min.y, y - 3);
    // The hit area runs from 3 before the box to 3 past the label, which is laid out from x + 24.
    EXPECT_FLOAT_EQ(record.max.x, x + 24 + label_width + 3);
    // The bottom edge is 19 below y: the 16-high box plus 3.
    EXPECT_FLOAT_EQ(record.max.y, y + 19);

    on = false;
    // Turned off and focused by Tab in the same frame.
    const ImDrawList& unchecked = widget_frame(light_palette, controls, KeyPresses{.tab = 1}, draw);
    // The outline lies inside the box's edge; the focus ring around the box.
    expect_box(vertices_of_colour(unchecked, light_palette.text_muted.u32()), x, y, x + 16, y + 16, "outline");
    EXPECT_EQ(vertices_of_colour(unchecked, IM_COL32_WHITE).vertices, 0);
    // As with the button, the ring lies 4 beyond the box on every side.
    expect_box(vertices_of_colour(unchecked, light_palette.focus_ring.u32()), x - 4, y - 4, x + 20, y + 20, "ring");
    EXPECT_FALSE(controls.records[0].checked);
}

TEST(GuiWidgets, StepRowsAreThirtyEightHighAndGrowWithASecondLine) {
    GuiContext gui;
    Controls controls;
    // The height of one row of 13-point semibold text, used for the two-line case.
    const float line = imgui_font_size(Family::Semibold, 13);
    const std::string two_lines = "Found Claude Code, Codex and Cursor";
    // The 30 added here is taken back off as the wrap width below, so the wrap width is the width
    // of "Found Claude Code," plus 1.
    const float narrow =
        30 + layout_text("Found Claude Code,", TextStyle{.family = Family::Semibold, .size = 13}).size.x + 1;
    // The layout premise the two-line case rests on: at that wrap width the text takes exactly two
    // rows.
    ASSERT_EQ(layout_text(two_lines, TextStyle{.family = Family::Semibold, .size = 13, .wrap_width = narrow - 30}).rows,
              2);
    struct Case {
        std::string text;
        float width;
        float height;
    };
    for (const Case& c :
         {Case{"Velmora Sync installed", 326, 38}, Case{"", 326, 38}, Case{two_lines, narrow, 18 + 2 * line}}) {
        float below = 0;
        widget_frame(light_palette, controls, {},
                     [&](Ui& ui) { below = setup_step_row(ui, 30, 100, StepState::Pending, c.text, c.width); });
        // The row starts at y 100, so the returned bottom minus 100 is its height.
        EXPECT_NEAR(below - 100, c.height, 1e-3) << c.text;
    }
}

TEST(GuiWidgets, StepCirclesAndDoneTickFollowStateAndTheme) {
    GuiContext gui;
    Controls controls;
    struct Case {
        const Palette* palette;
        StepState state;
        ImU32 circle;
        ImU32 mark;  // tick or dot
    };
    const Palette& l = light_palette;
    const Palette& d = dark_palette;
    for (const Case& c : {
             Case{&l, StepState::Done, l.success.u32(), IM_COL32_WHITE},
             Case{&d, StepState::Done, d.success.u32(), d.setup_background.u32()},
             Case{&l, StepState::Pending, l.info_card.u32(), l.accent.u32()},
             Case{&l, StepState::Attention, l.attention_card.u32(), IM_COL32(0xb5, 0x83, 0x00, 255)},
             Case{&d, StepState::Attention, d.attention_card.u32(), d.attention.u32()},
         }) {
        const ImDrawList& list =
            widget_frame(*c.palette, controls, {}, [&](Ui& ui) { setup_step_row(ui, 30, 100, c.state, "", 326); });
        // The circle is 20 across, from x 30 to 50 and y 109 to 129, centred at (40, 119); the 0.2
        // tolerance allows for tessellation.
        const auto circle = vertices_of_colour(list, c.circle);
        EXPECT_NEAR(circle.min_x, 30, 0.2) << int(c.state);
        EXPECT_NEAR(circle.max_x, 50, 0.2) << int(c.state);
        EXPECT_NEAR(circle.min_y, 109, 0.2) << int(c.state);
        EXPECT_NEAR(circle.max_y, 129, 0.2) << int(c.state);
        if (c.state == StepState::Done) {
            // The tick's points, from the centre (40, 119): (-4.6, +0.4), (-1.4, +3.6) and (+4.6,
            // -2.6), stroked 2.2 wide.
            expect_polyline(list, c.mark, {ImVec2(40 - 4.6f, 119.4f), ImVec2(40 - 1.4f, 122.6f), ImVec2(44.6f, 116.4f)},
                            2.2f);
        } else {
            // Other states draw a dot 8 across, centred on the circle at x 40.
            const auto dot = vertices_of_colour(list, c.mark);
            EXPECT_NEAR(dot.max_x - dot.min_x, 8, 0.2);
            EXPECT_NEAR((dot.max_x + dot.min_x) / 2, 40, 0.2);
        }
    }
}

TEST(GuiWidgets, LetterBadgeShowsTheFirstCharacterOrAQuestionMark) {
    struct Case {
        std::string name;
        std::string letter;
    };
    // The badge takes the first whole UTF-8 character rather than its first byte, keeps its case,
    // and shows "?" for an empty name.
    for (const Case& c : {Case{"Grok", "G"}, Case{"", "?"}, Case{"codex", "c"}, Case{"\u00c9lan", "\u00c9"},
                          Case{"\u2026x", "\u2026"}}) {
        EXPECT_EQ(badge_letter(c.name), c.letter) << c.name;
    }
}

TEST(GuiWidgets, AgentIconIsATintedTextureOrALetterBadge) {
    GuiContext gui;
    Controls controls;
    std::map<std::string, AgentTexture, std::less<>> agents;
    // The ids 1 and 2 only tell the two textures apart.
    agents.emplace("claude", AgentTexture{Texture{reinterpret_cast<ImTextureID>(1), 40, 40}, false});
    agents.emplace("codex", AgentTexture{Texture{reinterpret_cast<ImTextureID>(2), 40, 40}, true});
    // A 20 by 20 square whose centre (26, 110) the badge letter is checked against below.
    const ImRect rect(16, 100, 36, 120);
    struct Case {
        std::string id;
        bool light_card;
        const Palette* palette;
        ImU32 tint;
    };
    // The entry with false draws in white; the one with true takes the palette's text colour, or a
    // fixed dark colour on a light card.
    for (const Case& c : {Case{"claude", false, &dark_palette, IM_COL32_WHITE},
                          Case{"codex", false, &dark_palette, dark_palette.text.u32()},
                          Case{"codex", false, &light_palette, light_palette.text.u32()},
                          Case{"codex", true, &dark_palette, IM_COL32(0x17, 0x14, 0x1c, 255)}}) {
        const ImDrawList& list = widget_frame(
            *c.palette, controls, {}, [&](Ui& ui) { draw_agent_icon(ui, agents, c.id, "Name", rect, c.light_card); });
        // The image quad in the tint colour covers the rectangle exactly.
        expect_box(vertices_of_colour(list, c.tint), 16, 100, 36, 120, c.id.c_str());
    }

    // "grok" has no texture in the map, so a letter badge is drawn instead.
    const ImDrawList& badge = widget_frame(dark_palette, controls, {},
                                           [&](Ui& ui) { draw_agent_icon(ui, agents, "grok", "Grok", rect, false); });
    const auto circle = vertices_of_colour(badge, dark_palette.info_card.u32());
    EXPECT_NEAR(circle.max_x - circle.min_x, 20, 0.2);
    EXPECT_NEAR(circle.max_y - circle.min_y, 20, 0.2);
    const auto letter = vertices_of_colour(badge, dark_palette.accent.u32());
    // A single glyph is one quad of 4 vertices.
    ASSERT_EQ(letter.vertices, 4);  // one glyph
    // Centred on the square to within 1.5, allowing for the glyph's own offsets.
    EXPECT_NEAR((letter.min_x + letter.max_x) / 2, 26, 1.5);
    EXPECT_NEAR((letter.min_y + letter.max_y) / 2, 110, 1.5);
}

}  // namespace
}  // namespace velmora::gui_widgets_test
