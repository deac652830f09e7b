// The window's colours and its text layout, on a real ImGui atlas.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui/window/frame.h"
#include "gui/window/palette.h"
#include "gui/window/text_layout.h"
#include "gui_frame_fixture.h"

namespace velmora {
namespace {

using testing::GuiContext;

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
    const std::array<float, 4> setup_dark{0.0060488330f, 0.0051815167f, 0.0080231930f, 1};  // #121016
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
        const LaidText laid = layout_text("Agents", TextStyle{.family = Family::Outfit, .size = 20, .letter_spacing = em});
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

}  // namespace
}  // namespace velmora
