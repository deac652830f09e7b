// The window's colours and its text layout, on a real ImGui atlas.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "gui/window/views/frame.h"
#include "gui/window/views/palette.h"
#include "gui/window/views/text_layout.h"
#include "gui_frame_fixture.h"
#include "gui_view_fixture.h"
#include "util/utf8.h"

namespace velmora::gui_text_palette_test {
namespace {

using fixtures::GuiContext;

TEST(GuiPalette, SrgbBytesBecomeLinearByTheTransferFunction) {
    struct Case {
        std::uint8_t byte;
        float linear;
    };
    // Computed apart from the code: c / 3294.6 below 11, else ((c + 14.025) / 269.025) ^ 2.4.
    for (const Case& c : {Case{0, 0.0f}, Case{10, 0.0030352698f}, Case{11, 0.0033465358f}, Case{18, 0.0060488330f},
                          Case{128, 0.2158605001f}, Case{255, 1.0f}}) {
        EXPECT_NEAR(srgb_to_linear(c.byte), c.linear, 1e-6) << int(c.byte);
    }
}

TEST(GuiPalette, ClearColourIsWhiteInLightModeAndTheKindsBackgroundInDark) {
    struct Case {
        WindowKind kind;
        bool dark;
        std::array<float, 4> rgba;
    };
    const std::array<float, 4> white{1, 1, 1, 1};
    const std::array<float, 4> setup_dark{0.0060488330f, 0.0051815167f, 0.0080231930f, 1};   // #121016
    const std::array<float, 4> window_dark{0.0109600940f, 0.0091340587f, 0.0144438436f, 1};  // #1b1820
    for (const Case& c : {Case{WindowKind::Setup, false, white}, Case{WindowKind::Panel, false, white},
                          Case{WindowKind::Home, false, white}, Case{WindowKind::Setup, true, setup_dark},
                          Case{WindowKind::Panel, true, window_dark}, Case{WindowKind::Home, true, window_dark}}) {
        WindowApp app;
        app.kind = c.kind;
        app.dark->store(c.dark);
        const auto got = window_clear_color(app);
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], c.rgba[i], 1e-6) << int(c.kind) << c.dark << i;
    }
}

TEST(GuiPalette, AttentionIsDarkAmberInLightModeNotTheLightSetsYellow) {
    EXPECT_EQ(attention_colour(light_palette), (Colour{0xb5, 0x83, 0x00, 255}));
    EXPECT_EQ(light_palette.attention, (Colour{0xff, 0xc8, 0x3d, 255}));
    EXPECT_EQ(attention_colour(dark_palette), (Colour{0xff, 0xc8, 0x3d, 255}));
}

TEST(GuiTextLayout, SectionsAreWordsWithTheSpacesAfterThem) {
    struct Case {
        std::string text;
        std::vector<std::string_view> sections;
    };
    for (const Case& c : {
             Case{"", {}},
             Case{"one", {"one"}},
             Case{"one two", {"one ", "two"}},
             Case{"a  b   c", {"a  ", "b   ", "c"}},
             Case{"  lead", {"  ", "lead"}},
             Case{"trail  ", {"trail  "}},
             Case{"caf\u00e9 \u2026", {"caf\u00e9 ", "\u2026"}},
         }) {
        EXPECT_EQ(text_sections(c.text), c.sections) << c.text;
    }
}

// The width of a text from the font's own advances, without word gaps.
float plain_width(std::string_view text, Family family, float size, float spacing_em = 0) {
    const ImFont* font = font_for(family, size);
    const float scale = imgui_font_size(family, size) / font->FontSize;
    float width = 0;
    for (char c : text) width += font->GetCharAdvance(static_cast<ImWchar>(c)) * scale + spacing_em * size;
    return width - spacing_em * size;
}

TEST(GuiTextLayout, WordGapWidensTextBelowSixteenPointsOnly) {
    GuiContext gui;
    const std::string text = "one two three";  // two gaps
    struct Case {
        float size;
        float gaps;
    };
    for (const Case& c : {Case{11, 2 * 1.1f}, Case{13, 2 * 1.3f}, Case{15.9f, 2 * 1.59f}, Case{16, 0}, Case{24, 0}}) {
        const LaidText laid = layout_text(text, TextStyle{.family = Family::Proportional, .size = c.size});
        EXPECT_NEAR(laid.size.x, plain_width(text, Family::Proportional, c.size) + c.gaps, 1e-3) << c.size;
    }
    EXPECT_GT(layout_text(text, TextStyle{.size = 13}).size.x, plain_width(text, Family::Proportional, 13));
}

TEST(GuiTextLayout, LetterSpacingIsInEmBetweenGlyphs) {
    GuiContext gui;
    for (float em : {0.08f, -0.03f}) {
        const LaidText laid =
            layout_text("Agents", TextStyle{.family = Family::Outfit, .size = 20, .letter_spacing = em});
        EXPECT_NEAR(laid.size.x, plain_width("Agents", Family::Outfit, 20) + 5 * em * 20, 1e-3) << em;
    }
}

TEST(GuiTextLayout, RowsTakeTheLineHeightOrTheFontsHeight) {
    GuiContext gui;
    const float font_px = imgui_font_size(Family::Outfit, 26);
    const LaidText own = layout_text("a\nb", TextStyle{.family = Family::Outfit, .size = 26});
    EXPECT_EQ(own.rows, 2);
    EXPECT_FLOAT_EQ(own.size.y, 2 * font_px);
    const LaidText set = layout_text("a\nb", TextStyle{.family = Family::Outfit, .size = 26, .line_height = 28.6f});
    EXPECT_FLOAT_EQ(set.size.y, 2 * 28.6f);
    ASSERT_EQ(set.glyphs.size(), 2u);
    EXPECT_FLOAT_EQ(set.glyphs[1].pos.x, 0);
    EXPECT_FLOAT_EQ(set.glyphs[1].pos.y, 28.6f + (28.6f - font_px) / 2);

    const LaidText empty = layout_text("", TextStyle{.size = 13});
    EXPECT_EQ(empty.rows, 1);
    EXPECT_FLOAT_EQ(empty.size.x, 0);
    EXPECT_FLOAT_EQ(empty.size.y, imgui_font_size(Family::Proportional, 13));
}

TEST(GuiTextLayout, WrapsBetweenWordsAndBreaksAWordWiderThanTheRow) {
    GuiContext gui;
    const TextStyle base{.family = Family::Semibold, .size = 13};
    const float two_words = layout_text("aaaa bbbb", base).size.x;
    TextStyle wrapped = base;
    wrapped.wrap_width = two_words + 1;
    const LaidText laid = layout_text("aaaa bbbb cccc", wrapped);
    EXPECT_EQ(laid.rows, 2);
    EXPECT_FLOAT_EQ(laid.size.x, two_words);
    const PlacedGlyph& first_c = laid.glyphs[10];
    EXPECT_EQ(first_c.c, 'c');
    EXPECT_FLOAT_EQ(first_c.pos.x, 0);  // no word gap at the start of a row
    EXPECT_FLOAT_EQ(first_c.pos.y, imgui_font_size(Family::Semibold, 13));

    TextStyle narrow = base;
    narrow.wrap_width = layout_text("abcdefgh", base).size.x / 2;
    const LaidText broken = layout_text("abcdefgh", narrow);
    EXPECT_GE(broken.rows, 2);
    EXPECT_LE(broken.size.x, narrow.wrap_width);

    TextStyle unwrapped = base;
    EXPECT_EQ(layout_text("aaaa bbbb cccc dddd eeee ffff gggg hhhh", unwrapped).rows, 1);
}

// Each row's code points as they show, left to right, written out in hex
// so that a failure reads; and whether every row runs left to right.
struct Shown {
    std::vector<std::string> rows;
    bool left_to_right = true;
};
Shown shown_rows(const LaidText& laid) {
    Shown shown;
    float row_y = -1;
    float last_x = 0;
    for (const PlacedGlyph& glyph : laid.glyphs) {
        if (shown.rows.empty() || glyph.pos.y != row_y) {
            shown.rows.emplace_back();
            row_y = glyph.pos.y;
        } else if (!(glyph.pos.x > last_x)) {
            shown.left_to_right = false;
        }
        last_x = glyph.pos.x;
        shown.rows.back() += fmt::format("{}{:04X}", shown.rows.back().empty() ? "" : " ", unsigned{glyph.c});
    }
    return shown;
}
std::string hex(std::u32string_view text) {
    std::string out;
    for (char32_t c : text) out += fmt::format("{}{:04X}", out.empty() ? "" : " ", unsigned{c});
    return out;
}

// Right-to-left runs read from the right: on screen, left to right, their
// letters come last first. Arabic letters take the joined form that their
// neighbours ask for (a lam and an alef become one ligature), digits and
// Latin words inside them keep their own order, and brackets in them turn.
TEST(GuiTextLayout, RightToLeftRunsShowInVisualOrderWithArabicLettersJoined) {
    GuiContext gui;
    struct Case {
        const char* what;
        const char* text;
        std::u32string shown;
    };
    const Case cases[] = {
        {"Hebrew", "\u05e9\u05dc\u05d5\u05dd", U"\u05dd\u05d5\u05dc\u05e9"},
        {"Hebrew, two words", "\u05e9\u05dc\u05d5\u05dd \u05e2\u05d5\u05dc\u05dd",
         U"\u05dd\u05dc\u05d5\u05e2 \u05dd\u05d5\u05dc\u05e9"},
        // beh yeh teh: initial, medial, final.
        {"Arabic", "\u0628\u064a\u062a", U"\ufe96\ufef4\ufe91"},
        // seen lam alef meem: initial seen, lam-alef in its final form,
        // meem alone after the alef, which joins nothing after it.
        {"Arabic with a ligature", "\u0633\u0644\u0627\u0645", U"\ufee1\ufefc\ufeb3"},
        {"Latin, then Arabic", "Laptop \u0645\u0631\u064a\u0645", U"Laptop \ufee2\ufef3\ufeae\ufee3"},
        {"Arabic, then Latin", "\u062c\u0647\u0627\u0632 Alex", U"Alex \ufeaf\ufe8e\ufeec\ufe9f"},
        {"digits after Arabic", "\u063a\u0631\u0641\u0629 12", U"12 \ufe94\ufed3\ufeae\ufecf"},
        {"digits inside Arabic", "\u063a\u0631\u0641\u0629 12 \u0628", U"\ufe8f 12 \ufe94\ufed3\ufeae\ufecf"},
        {"brackets in Arabic", "\u0628\u064a\u062a (2)", U"(2) \ufe96\ufef4\ufe91"},
        // Left-to-right scripts are as they were.
        {"Latin", "studio-desk", U"studio-desk"},
        {"Cyrillic and Greek", "\u041c\u0438\u0440 \u0393\u03b1", U"\u041c\u0438\u0440 \u0393\u03b1"},
        {"CJK", "\u5de5\u4f5c\u7ad9", U"\u5de5\u4f5c\u7ad9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const LaidText laid = layout_text(c.text, TextStyle{.family = Family::Proportional, .size = 12});
        const Shown shown = shown_rows(laid);
        ASSERT_EQ(shown.rows.size(), 1u);
        EXPECT_EQ(shown.rows[0], hex(c.shown));
        EXPECT_TRUE(shown.left_to_right);
        EXPECT_FLOAT_EQ(laid.glyphs.front().pos.x, 0);
    }
}

// A right-to-left text is broken into rows in reading order, the first
// words on the first row, and then each row is put in visual order.
TEST(GuiTextLayout, RightToLeftTextsWrapInReadingOrderAndEachRowReadsFromTheRight) {
    GuiContext gui;
    struct Case {
        const char* what;
        std::vector<std::string> words;  // rows as wide as the widest hold one each
        std::vector<std::u32string> rows;
    };
    const Case cases[] = {
        {"Hebrew",
         {"\u05e9\u05dc\u05d5\u05dd", "\u05e2\u05d5\u05dc\u05dd", "\u05d2\u05d3\u05d5\u05dc"},
         {U"\u05dd\u05d5\u05dc\u05e9 ", U"\u05dd\u05dc\u05d5\u05e2 ", U"\u05dc\u05d5\u05d3\u05d2"}},
        {"Latin, then Arabic", {"Laptop", "\u0645\u0631\u064a\u0645"}, {U"Laptop ", U"\ufee2\ufef3\ufeae\ufee3"}},
        {"Arabic, then Latin", {"\u062c\u0647\u0627\u0632", "Alex"}, {U"\ufeaf\ufe8e\ufeec\ufe9f ", U"Alex"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TextStyle style{.family = Family::Semibold, .size = 13};
        std::string text;
        float widest = 0;
        for (const std::string& word : c.words) {
            text += (text.empty() ? "" : " ") + word;
            widest = std::max(widest, layout_text(word, style).size.x);
        }
        style.wrap_width = widest + 1;
        const LaidText laid = layout_text(text, style);
        const Shown shown = shown_rows(laid);
        std::vector<std::string> expected;
        for (const std::u32string& row : c.rows) expected.push_back(hex(row));
        EXPECT_EQ(shown.rows, expected);
        EXPECT_TRUE(shown.left_to_right);
        EXPECT_EQ(laid.rows, static_cast<int>(c.rows.size()));
        // Every row starts with a letter at the left edge; the spaces that
        // end a row stay at its end, outside its width.
        for (const PlacedGlyph& glyph : laid.glyphs) EXPECT_FALSE(glyph.pos.x == 0 && glyph.c == ' ');
        EXPECT_FLOAT_EQ(laid.size.x, widest);
    }
}

// Words of one- and two-byte characters, repeated to `bytes`: a text that
// wraps, in which a cut between bytes would split a character.
std::string huge_text(std::size_t bytes) {
    const std::string words = "caf\u00e9 na\u00efve r\u00e9sum\u00e9 workstation \u00e9l\u00e8ve ";
    std::string text;
    text.reserve(bytes + words.size());
    while (text.size() < bytes) text += words;
    return text;
}

// The texts the views show today and their places: each fits, so each is
// laid out whole and exactly as with no place at all; the long computer
// name is taller than its two rows and shows them as before.
struct Fitting {
    std::string text;
    TextStyle style;
};
std::vector<Fitting> fitting_texts() {
    const std::string detail = [] {
        std::string d;
        for (int i = 0; i < 6; ++i)
            d += "Velmora Sync could not start the sync application on this computer because the folder it "
                 "needs is not writable. ";
        return d;
    }();
    std::string computer;
    for (int i = 0; i < 7; ++i) computer += "workstation-of-the-design-team-";
    return {
        {detail, TextStyle{.family = Family::Proportional, .size = 13, .wrap_width = 326}},
        {detail, TextStyle{.family = Family::Semibold, .size = 13, .wrap_width = 284}},
        {detail, TextStyle{.family = Family::Proportional, .size = 12, .wrap_width = 296}},
        {computer, TextStyle{.family = Family::Proportional, .size = 12, .wrap_width = 134, .max_height = 32}},
        {"Found Claude Code, Codex, Cursor, Grok and \u00c9lan",
         TextStyle{.family = Family::Semibold, .size = 13, .wrap_width = 296}},
        {"bring your agent to your team's board",
         TextStyle{
             .family = Family::Outfit, .size = 27, .line_height = 30.2f, .letter_spacing = -0.035f, .wrap_width = 218}},
        {"AGENTS ON THIS COMPUTER", TextStyle{.family = Family::Semibold, .size = 11, .letter_spacing = 0.08f}},
        {"Get version 2.0.0-rc.1+build.20261215", TextStyle{.family = Family::Semibold, .size = 12}},
        {"line one\nline two\r\n\nline four", TextStyle{.family = Family::Proportional, .size = 13}},
        {"", TextStyle{}},
    };
}

TEST(GuiTextLayout, TextsThatFitTheirPlaceAreLaidOutWholeAndUnchanged) {
    GuiContext gui;
    for (const Fitting& c : fitting_texts()) {
        const bool two_rows = c.style.max_height == 32;
        if (!two_rows) {
            EXPECT_EQ(shown_part(c.text, c.style), c.text) << c.text;
        }
        TextStyle unbounded = c.style;
        unbounded.max_height = INFINITY;
        const LaidText laid = layout_text(c.text, c.style);
        LaidText free = layout_text(c.text, unbounded);
        EXPECT_EQ(laid.cut, two_rows) << c.text;
        if (laid.cut) {
            EXPECT_EQ(laid.rows, 2);
            EXPECT_LE(laid.size.y, 32);
            ASSERT_LE(laid.glyphs.size(), free.glyphs.size());
            free.glyphs.resize(laid.glyphs.size());
        } else {
            EXPECT_EQ(laid.rows, free.rows) << c.text;
            EXPECT_EQ(laid.size.x, free.size.x) << c.text;
            EXPECT_EQ(laid.size.y, free.size.y) << c.text;
        }
        ASSERT_EQ(laid.glyphs.size(), free.glyphs.size()) << c.text;
        for (std::size_t i = 0; i < laid.glyphs.size(); ++i) {
            EXPECT_EQ(laid.glyphs[i].c, free.glyphs[i].c) << c.text << " " << i;
            EXPECT_EQ(laid.glyphs[i].pos.x, free.glyphs[i].pos.x) << c.text << " " << i;
            EXPECT_EQ(laid.glyphs[i].pos.y, free.glyphs[i].pos.y) << c.text << " " << i;
        }
    }
}

TEST(GuiTextLayout, AHugeTextIsCutOnACharacterBoundaryToWhatItsPlaceShows) {
    GuiContext gui;
    const std::string text = huge_text(5u << 20);
    struct Case {
        const char* what;
        TextStyle style;
    };
    for (const Case& c : {
             Case{"wrapped detail", TextStyle{.family = Family::Proportional, .size = 12, .wrap_width = 296}},
             Case{"card body", TextStyle{.family = Family::Semibold, .size = 13, .wrap_width = 284}},
             Case{"two rows",
                  TextStyle{.family = Family::Proportional, .size = 12, .wrap_width = 134, .max_height = 32}},
             Case{"one line", TextStyle{.family = Family::Semibold, .size = 13.5f}},
             Case{"tight spacing",
                  TextStyle{.family = Family::Outfit, .size = 27, .letter_spacing = -0.035f, .wrap_width = 218}},
         }) {
        const std::string_view shown = shown_part(text, c.style);
        // A few tens of kilobytes at most, the start of the text, whole characters.
        EXPECT_LT(shown.size(), 64u << 10) << c.what;
        EXPECT_GT(shown.size(), 0u) << c.what;
        EXPECT_EQ(shown, std::string_view(text).substr(0, shown.size())) << c.what;
        EXPECT_TRUE(is_valid_utf8(shown)) << c.what;
        EXPECT_NE(static_cast<unsigned char>(text[shown.size()]) & 0xC0, 0x80) << c.what;

        const LaidText laid = layout_text(text, c.style);
        EXPECT_TRUE(laid.cut) << c.what;
        EXPECT_LE(laid.size.y, c.style.max_height) << c.what;
        EXPECT_LE(laid.glyphs.size(), shown.size()) << c.what;
        // Wrapped text fills its place: the cut is no shorter than what shows.
        if (std::isfinite(c.style.wrap_width)) {
            const float row = c.style.line_height.value_or(imgui_font_size(c.style.family, c.style.size));
            EXPECT_EQ(laid.rows, static_cast<int>(std::max(1.0f, std::floor(c.style.max_height / row)))) << c.what;
        }
    }
    // A text of nothing but line breaks takes one row each, up to its place.
    const LaidText breaks = layout_text(std::string(1u << 20, '\n'), TextStyle{.size = 13});
    EXPECT_TRUE(breaks.cut);
    EXPECT_LE(breaks.size.y, tallest_place);
}

TEST(GuiTextLayout, AWindowLaysOutEachTextOncePerChange) {
    GuiContext gui;
    const TextStyle style{.family = Family::Semibold, .size = 13, .wrap_width = 284};
    const std::string text = huge_text(5u << 20);
    TextLayouts texts;
    const LaidText* first = &texts.get(text, style);
    EXPECT_EQ(texts.layouts_made(), 1u);
    texts.end_frame();
    // The same text next frame: no layout.
    EXPECT_EQ(&texts.get(text, style), first);
    EXPECT_EQ(texts.layouts_made(), 1u);
    texts.end_frame();
    struct Change {
        const char* what;
        std::string text;
        TextStyle style;
    };
    TextStyle narrower = style;
    narrower.wrap_width = 200;
    TextStyle bigger = style;
    bigger.size = 15;
    TextStyle coloured = style;
    coloured.colour = IM_COL32(1, 2, 3, 255);
    std::string other = text;
    other[0] = 'C';
    for (const Change& c :
         {Change{"width", text, narrower}, Change{"font", text, bigger}, Change{"colour", text, coloured},
          Change{"text", other, style}, Change{"back", text, style}}) {
        const std::uint64_t before = texts.layouts_made();
        texts.get(c.text, c.style);
        texts.get(c.text, c.style);
        EXPECT_EQ(texts.layouts_made(), before + 1) << c.what;
        // Only what was drawn this frame is kept: the next change starts afresh.
        texts.end_frame();
    }
    // A text that is the shown start of a longer one has its own layout.
    const std::string start(shown_part(text, style));
    const std::uint64_t before = texts.layouts_made();
    const LaidText* whole = &texts.get(start, style);
    EXPECT_EQ(texts.layouts_made(), before + 1);
    EXPECT_NE(&texts.get(text, style), whole);
}

// A View whose detail and agent names are megabytes long, in each view that
// shows them.
struct HugeCase {
    const char* what;
    WindowKind kind;
    Phase phase;
    bool settings = false;
};

TEST(GuiTextLayout, ViewsDrawMegabyteTextsWithBoundedWorkAndLayOutOnlyWhenTheyChange) {
    GuiContext gui(ImVec2(640, 420));
    const std::string text = huge_text(5u << 20);
    for (const HugeCase& c : {HugeCase{"setup, stopped", WindowKind::Setup, Phase::Stopped},
                              HugeCase{"setup, setting up", WindowKind::Setup, Phase::SettingUp},
                              HugeCase{"home, stopped", WindowKind::Home, Phase::Stopped},
                              HugeCase{"home, connected", WindowKind::Home, Phase::Connected},
                              HugeCase{"panel, settings", WindowKind::Panel, Phase::Stopped, true}}) {
        SCOPED_TRACE(c.what);
        WindowApp app = fixtures::view_app(c.kind);
        app.settings_open = c.settings;
        fixtures::RecordingViewport viewport;
        View view = fixtures::base_view(c.phase);
        view.installed = c.phase != Phase::SettingUp;
        view.detail = text;
        view.percent = 40;
        view.computer = text;
        view.version = text;
        view.update = UpdateState::Manual;
        view.update_version = text;
        view.agents = {fixtures::agent(text, text, true), fixtures::agent("codex", text, true)};

        const fixtures::Drawn drawn = fixtures::draw_view(app, viewport, view, light_palette);
        // What one frame paints and tells is bounded by the window, not by the texts.
        EXPECT_LT(drawn.list->VtxBuffer.Size, 1 << 16);  // what 16-bit indices reach
        std::size_t told = 0;
        for (const ControlRecord& r : app.controls.records) told += r.label.size();
        for (const ControlRecord& r : app.controls.labels) told += r.label.size();
        EXPECT_LT(told, 256u << 10);
        EXPECT_LE(drawn.height, 4 * tallest_place);

        const std::uint64_t laid = app.texts.layouts_made();
        EXPECT_GT(laid, 0u);
        for (int frame = 0; frame < 3; ++frame) fixtures::draw_view(app, viewport, view, light_palette);
        EXPECT_EQ(app.texts.layouts_made(), laid);
        // A new View with another detail and computer name lays out again
        // those of them that show, and nothing that stayed the same.
        view.detail = "Velmora could not be reached.";
        view.computer = "desk";
        fixtures::draw_view(app, viewport, view, light_palette);
        EXPECT_GT(app.texts.layouts_made(), laid);
        EXPECT_LE(app.texts.layouts_made(), laid + 2);
    }
}

}  // namespace
}  // namespace velmora::gui_text_palette_test
