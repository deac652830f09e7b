// The window's fonts on a real ImGui context: the metrics read from a font
// file, the families baked at every size, the glyph set the texts bring, and
// the system fonts that fill what no family has.
#include <fstream>
#include <functional>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

#include "gui/window/views/bidi.h"
#include "gui/window/views/font_fallback.h"
#include "gui/window/views/fonts.h"
#include "gui/window/views/text_layout.h"
#include "temp_dir.h"

namespace velmora::gui_fonts_test {
namespace {

std::vector<unsigned char> system_font(const char* name) {
    std::ifstream in(std::string("/usr/share/fonts/truetype/dejavu/") + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// DejaVu Sans's own figures: 2048 units per em, hhea ascender 1901 and
// descender -483; "M" advances 1767 units, in DejaVu Sans Mono 1233.
constexpr float dejavu_ratio = (1901.0f + 483.0f) / 2048.0f;
constexpr float sans_m_advance = 1767.0f / 2048.0f;
constexpr float mono_m_advance = 1233.0f / 2048.0f;

TEST(FontMetrics, ReadsHeadAndHhea) {
    const auto sans = system_font("DejaVuSans.ttf");
    ASSERT_FALSE(sans.empty()) << "fonts-dejavu-core is not installed";
    const auto m = read_font_metrics(sans);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->units_per_em, 2048);
    EXPECT_EQ(m->ascender, 1901);
    EXPECT_EQ(m->descender, -483);
}

TEST(FontMetrics, RefusesWhatImGuiCouldNotOpen) {
    const auto sans = system_font("DejaVuSans.ttf");
    ASSERT_FALSE(sans.empty());
    // The table directory: the record of table `tag`, 16 bytes each from 12.
    auto record_of = [&](std::vector<unsigned char>& font, std::string_view tag) -> unsigned char* {
        const size_t count = (font[4] << 8) | font[5];
        for (size_t i = 0; i < count; ++i)
            if (std::string_view(reinterpret_cast<const char*>(&font[12 + i * 16]), 4) == tag)
                return &font[12 + i * 16];
        return nullptr;
    };
    struct Case {
        const char* name;
        std::function<void(std::vector<unsigned char>&)> spoil;
    };
    const Case cases[] = {
        {"empty", [](auto& f) { f.clear(); }},
        {"shorter than a header", [](auto& f) { f.resize(11); }},
        {"cut in the table directory", [](auto& f) { f.resize(40); }},
        {"CFF outlines", [](auto& f) { std::copy_n("OTTO", 4, f.begin()); }},
        {"not a font", [](auto& f) { std::copy_n("PK\3\4", 4, f.begin()); }},
        {"no hhea", [&](auto& f) { std::copy_n("xxxx", 4, record_of(f, "hhea")); }},
        {"no glyf", [&](auto& f) { std::copy_n("xxxx", 4, record_of(f, "glyf")); }},
        {"head past the end", [&](auto& f) { record_of(f, "head")[8] = 0x7f; }},
        {"head too short",
         [&](auto& f) {
             unsigned char* r = record_of(f, "head");
             r[12] = r[13] = r[14] = 0, r[15] = 20;
         }},
        {"zero units per em",
         [&](auto& f) {
             unsigned char* r = record_of(f, "head");
             const size_t at = (size_t{r[8]} << 24 | size_t{r[9]} << 16 | size_t{r[10]} << 8 | r[11]) + 18;
             f[at] = f[at + 1] = 0;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto font = sans;
        c.spoil(font);
        EXPECT_FALSE(read_font_metrics(font));
    }
}

class WindowFontsTest : public testing::Test {
protected:
    void SetUp() override {
        context_ = ImGui::CreateContext();
        sans_ = system_font("DejaVuSans.ttf");
        bold_ = system_font("DejaVuSans-Bold.ttf");
        mono_ = system_font("DejaVuSansMono.ttf");
        ASSERT_FALSE(sans_.empty() || bold_.empty() || mono_.empty()) << "fonts-dejavu-core is not installed";
    }
    void TearDown() override { ImGui::DestroyContext(context_); }

    FontFiles files(bool with_fallback = true) const {
        return {.outfit = bold_,
                .instrument = sans_,
                .instrument_semibold = mono_,
                .fallback = with_fallback ? std::span<const unsigned char>(sans_) : std::span<const unsigned char>()};
    }

    ImGuiContext* context_ = nullptr;
    std::vector<unsigned char> sans_, bold_, mono_;
};

TEST_F(WindowFontsTest, EveryFamilyAtEverySizeInEms) {
    auto fonts = build_window_fonts(ImGui::GetIO(), files(), 1);
    ASSERT_TRUE(fonts) << fonts.error().message;
    EXPECT_EQ(ImGui::GetIO().Fonts->Fonts.Size, 3 * static_cast<int>(baked_font_sizes.size()));
    EXPECT_TRUE(ImGui::GetIO().Fonts->IsBuilt());
    for (Family family : {Family::Outfit, Family::Proportional, Family::Semibold}) {
        for (float em : baked_font_sizes) {
            SCOPED_TRACE(testing::Message() << "family " << int(family) << " at " << em);
            ImFont* font = font_for(family, em);
            ASSERT_NE(font, nullptr);
            // ImGui's size is the ascent to descent of an em of `em` pixels.
            EXPECT_FLOAT_EQ(font->FontSize, em * dejavu_ratio);
            EXPECT_FLOAT_EQ(imgui_font_size(family, em), em * dejavu_ratio);
            // An em of `em` pixels: "M" of the family's own file.
            const ImFontGlyph* m = font->FindGlyphNoFallback('M');
            ASSERT_NE(m, nullptr);
            EXPECT_NEAR(m->AdvanceX,
                        em * (family == Family::Semibold       ? mono_m_advance
                              : family == Family::Proportional ? sans_m_advance
                                                               : 2038.0f / 2048.0f),
                        1e-3);
            // The characters of the window's own texts, and no other until
            // a text brings them.
            for (ImWchar c : {ImWchar(' '), ImWchar('~'), ImWchar(0x2026)})
                EXPECT_NE(font->FindGlyphNoFallback(c), nullptr) << std::hex << c;
            // Anything else draws as U+FFFD, which is baked too.
            ASSERT_NE(font->FallbackGlyph, nullptr);
            EXPECT_EQ(font->FallbackGlyph->Codepoint, 0xFFFDu);
            EXPECT_GT(font->FallbackAdvanceX, 0);
            for (ImWchar c : {ImWchar(0x00E9), ImWchar(0x2013), ImWchar(0x0416), ImWchar(0xFFFD), ImWchar(0xFFFE)}) {
                EXPECT_EQ(font->FindGlyph(c), font->FallbackGlyph) << std::hex << c;
                EXPECT_EQ(font->GetCharAdvance(c), font->FallbackAdvanceX) << std::hex << c;
            }
            // The lookup tables end after the last glyph below U+FFFD, not at it.
            EXPECT_EQ(font->IndexLookup.Size, 0x2027);
        }
    }
    // Families are distinct fonts, sizes too.
    EXPECT_NE(font_for(Family::Outfit, 13), font_for(Family::Proportional, 13));
    EXPECT_NE(font_for(Family::Proportional, 13), font_for(Family::Proportional, 13.5f));
}

TEST_F(WindowFontsTest, ClosestBakedSize) {
    auto fonts = build_window_fonts(ImGui::GetIO(), files(), 1);
    ASSERT_TRUE(fonts) << fonts.error().message;
    const std::pair<float, float> cases[] = {
        {1, 11},     {11.4f, 11},    {11.6f, 12}, {12.5f, 12},  // a tie goes to the smaller
        {13.2f, 13}, {13.3f, 13.5f}, {13.8f, 14}, {17, 16},    {19, 18}, {26.5f, 28}, {100, 28},
    };
    for (auto [asked, baked] : cases) {
        SCOPED_TRACE(testing::Message() << asked);
        EXPECT_FLOAT_EQ(font_for(Family::Proportional, asked)->FontSize, baked * dejavu_ratio);
        // The size to hand ImGui follows the size asked, not the baked one.
        EXPECT_FLOAT_EQ(imgui_font_size(Family::Proportional, asked), asked * dejavu_ratio);
    }
}

TEST_F(WindowFontsTest, ContentScaleBakesMorePixelsForTheSamePoints) {
    auto fonts = build_window_fonts(ImGui::GetIO(), files(), 2);
    ASSERT_TRUE(fonts) << fonts.error().message;
    EXPECT_FLOAT_EQ(font_for(Family::Proportional, 13)->FontSize, 26 * dejavu_ratio);
    EXPECT_NEAR(font_for(Family::Proportional, 13)->FindGlyphNoFallback('M')->AdvanceX, 26 * sans_m_advance, 1e-3);
    EXPECT_FLOAT_EQ(imgui_font_size(Family::Proportional, 13), 13 * dejavu_ratio);
    EXPECT_FLOAT_EQ(ImGui::GetIO().FontGlobalScale, 0.5f);
}

TEST_F(WindowFontsTest, FallbackFillsOnlyWhatTheFamilyLacks) {
    // DejaVu Sans Mono has no U+2024 (one dot leader); DejaVu Sans has.
    for (bool with_fallback : {false, true}) {
        SCOPED_TRACE(with_fallback ? "with fallback" : "without");
        GlyphSet glyphs;
        glyphs.add("\u2024");
        auto fonts = build_window_fonts(ImGui::GetIO(), files(with_fallback), 1, glyphs);
        ASSERT_TRUE(fonts) << fonts.error().message;
        ImFont* mono = font_for(Family::Semibold, 16);
        EXPECT_EQ(mono->FindGlyphNoFallback(0x2024) != nullptr, with_fallback);
        // A glyph the family has stays its own.
        EXPECT_NEAR(mono->FindGlyphNoFallback('M')->AdvanceX, 16 * mono_m_advance, 1e-3);
        fonts->reset();
    }
}

TEST_F(WindowFontsTest, AMissingOrBrokenFontIsAnErrorNamingIt) {
    auto broken = sans_;
    broken.resize(100);
    struct Case {
        const char* name;
        FontFiles files;
        std::string error;
    };
    const Case cases[] = {
        {"no outfit",
         {.outfit = {}, .instrument = sans_, .instrument_semibold = sans_, .fallback = {}},
         "the font outfit is missing from this build"},
        {"no instrument-semibold",
         {.outfit = sans_, .instrument = sans_, .instrument_semibold = {}, .fallback = {}},
         "the font instrument-semibold is missing from this build"},
        {"broken instrument",
         {.outfit = sans_, .instrument = broken, .instrument_semibold = sans_, .fallback = {}},
         "the font instrument is not a usable TrueType font"},
        {"broken fallback",
         {.outfit = sans_, .instrument = sans_, .instrument_semibold = sans_, .fallback = broken},
         "the fallback font is not a usable TrueType font"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fonts = build_window_fonts(ImGui::GetIO(), c.files, 1);
        ASSERT_FALSE(fonts);
        EXPECT_EQ(fonts.error().message, c.error);
        EXPECT_EQ(ImGui::GetIO().UserData, nullptr);
        EXPECT_EQ(font_for(Family::Proportional, 13), nullptr);
    }
}

TEST_F(WindowFontsTest, FontsAnswerOnlyWhileTheyLive) {
    EXPECT_EQ(font_for(Family::Outfit, 13), nullptr);
    EXPECT_FLOAT_EQ(imgui_font_size(Family::Outfit, 13), 13);
    auto fonts = build_window_fonts(ImGui::GetIO(), files(), 1);
    ASSERT_TRUE(fonts) << fonts.error().message;
    EXPECT_NE(font_for(Family::Outfit, 13), nullptr);
    EXPECT_EQ(ImGui::GetIO().FontDefault, font_for(Family::Proportional, 13.5f));
    fonts->reset();
    EXPECT_EQ(ImGui::GetIO().UserData, nullptr);
    EXPECT_EQ(font_for(Family::Outfit, 13), nullptr);
    // No context at all.
    ImGui::SetCurrentContext(nullptr);
    EXPECT_EQ(font_for(Family::Outfit, 13), nullptr);
    ImGui::SetCurrentContext(context_);
}

// Characters a text brings to a glyph set, and what the set has after.
struct GlyphCase {
    const char* name;
    const char* text;
    bool added;
    std::vector<char32_t> now_has;
    std::vector<char32_t> still_lacks;
};

TEST(GlyphSet, HoldsTheWindowsOwnCharactersAndWhatTextsBring) {
    const GlyphSet start;
    // Printable ASCII, "…" and the replacement character, nothing else.
    EXPECT_EQ(start.ranges(), (std::vector<ImWchar>{0x20, 0x7E, 0x2026, 0x2026, 0xFFFD, 0xFFFD, 0}));
    EXPECT_EQ(GlyphSet::none().ranges(), std::vector<ImWchar>{0});
    const GlyphCase cases[] = {
        {"ASCII", "studio-desk 1.0.5 ~/{x}", false, {}, {}},
        {"the ellipsis", "Setting up\u2026", false, {}, {}},
        {"the replacement character", "\ufffd", false, {}, {}},
        {"Latin-1", "\u00c9lan", true, {0xC9}, {0xE9}},
        {"Cyrillic", "\u0416\u0436 1", true, {0x416, 0x436}, {0x417}},
        {"Greek and CJK together", "\u0393\u5de5", true, {0x393, 0x5DE5}, {}},
        {"control characters draw nothing", "a\tb\nc\u007f\u0085", false, {}, {0x09, 0x0A, 0x7F, 0x85}},
        // ImGui's characters are 16-bit: one past U+FFFF draws as U+FFFD.
        {"past U+FFFF", "\U0001F7E8", false, {}, {0x1F7E8}},
    };
    for (const GlyphCase& c : cases) {
        SCOPED_TRACE(c.name);
        GlyphSet glyphs;
        EXPECT_EQ(glyphs.add(c.text), c.added);
        for (char32_t h : c.now_has) EXPECT_TRUE(glyphs.has(h)) << std::hex << unsigned(h);
        for (char32_t l : c.still_lacks) EXPECT_FALSE(glyphs.has(l)) << std::hex << unsigned(l);
        // A second time brings nothing new.
        EXPECT_FALSE(glyphs.add(c.text));
    }
    GlyphSet glyphs;
    glyphs.add("\u0419\u0416\u0418\u0417\u5de5");
    EXPECT_EQ(glyphs.ranges(),
              (std::vector<ImWchar>{0x20, 0x7E, 0x416, 0x419, 0x2026, 0x2026, 0x5DE5, 0x5DE5, 0xFFFD, 0xFFFD, 0}));
    GlyphSet some = GlyphSet::none();
    some.add("\u0416\u0417z\u4e00");
    EXPECT_EQ(some.ranges_within(glyphs), (std::vector<ImWchar>{'z', 'z', 0x416, 0x417, 0}));
    EXPECT_EQ(some.characters(), (std::vector<char32_t>{'z', 0x416, 0x417, 0x4E00}));
}

// The atlas is baked from the texts' own characters, but an Arabic text
// draws its letters in joined forms and a right-to-left one its brackets
// turned: those are baked too, every form a letter can take, and nothing
// more for texts without a right-to-left character.
TEST(GlyphSet, TakesTheJoinedFormsAndMirrorImagesThatRightToLeftTextsDraw) {
    const GlyphCase cases[] = {
        {"Latin, Cyrillic and CJK", "\u00ab\u00c9lan\u00bb \u0416 \u5de5 (1)", false, {}, {0xFE8F}},
        // beh and yeh join on both sides: four forms each; reh only on its
        // right: two; lam before alef: the ligature, alone and last.
        {"Arabic",
         "\u0628\u064a\u0631 \u0633\u0644\u0627\u0645",
         true,
         {0xFE8F, 0xFE90, 0xFE91, 0xFE92, 0xFEF1, 0xFEF2, 0xFEF3, 0xFEF4, 0xFEAD, 0xFEAE, 0xFEB1, 0xFEB2, 0xFEB3,
          0xFEB4, 0xFEDD, 0xFEDE, 0xFEDF, 0xFEE0, 0xFE8D, 0xFE8E, 0xFEE1, 0xFEE2, 0xFEE3, 0xFEE4, 0xFEFB, 0xFEFC},
         {0xFEAF, 0xFEF5, 0x0640}},
        {"Persian letters take forms A", "\u067e\u06af", true, {0xFB56, 0xFB57, 0xFB58, 0xFB59, 0xFB92, 0xFB95}, {}},
        {"Hebrew with guillemets", "\u00ab\u05e9\u05dc\u05d5\u05dd", true, {0xBB}, {0xFE8F}},
    };
    for (const GlyphCase& c : cases) {
        SCOPED_TRACE(c.name);
        GlyphSet glyphs;
        glyphs.add(c.text);
        const GlyphSet before = glyphs;
        auto added = add_visual_forms(glyphs);
        ASSERT_TRUE(added) << added.error().message;
        EXPECT_EQ(*added, c.added);
        EXPECT_EQ(glyphs == before, !c.added);
        for (char32_t h : c.now_has) EXPECT_TRUE(glyphs.has(h)) << std::hex << unsigned(h);
        for (char32_t l : c.still_lacks) EXPECT_FALSE(glyphs.has(l)) << std::hex << unsigned(l);
        // A second time brings nothing new.
        EXPECT_FALSE(add_visual_forms(glyphs).value_or(true));
    }
}

// Baked from such a set, the fonts hold every glyph that an Arabic name's
// layout places: DejaVu Sans has the presentation forms.
TEST_F(WindowFontsTest, ArabicNamesLayOutInGlyphsTheAtlasHolds) {
    auto fonts = build_window_fonts(ImGui::GetIO(), files(), 1);
    ASSERT_TRUE(fonts) << fonts.error().message;
    const char* names[] = {"\u0633\u0644\u0627\u0645", "\u062d\u0627\u0633\u0648\u0628 \u0645\u0631\u064a\u0645",
                           "Laptop \u0644\u0644\u0639\u0645\u0644 (2)"};
    GlyphSet glyphs = (*fonts)->glyphs();
    for (const char* name : names) glyphs.add(name);
    ASSERT_TRUE(add_visual_forms(glyphs).value_or(false));
    ASSERT_TRUE((*fonts)->rebuild(glyphs));
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const LaidText laid = layout_text(name, TextStyle{.family = Family::Proportional, .size = 12});
        ASSERT_FALSE(laid.glyphs.empty());
        for (const PlacedGlyph& glyph : laid.glyphs) {
            EXPECT_NE(laid.font->FindGlyphNoFallback(glyph.c), nullptr) << std::hex << unsigned(glyph.c);
            // Shaped: no letter of the Arabic block is left as it was typed.
            EXPECT_FALSE(glyph.c >= 0x0600 && glyph.c <= 0x06FF) << std::hex << unsigned(glyph.c);
        }
    }
}

TEST_F(WindowFontsTest, ABakeAgainAddsCharactersToTheSameFonts) {
    auto fonts = build_window_fonts(ImGui::GetIO(), files(), 1);
    ASSERT_TRUE(fonts) << fonts.error().message;
    ImFont* before = font_for(Family::Proportional, 13);
    const float m_advance = before->FindGlyphNoFallback('M')->AdvanceX;
    EXPECT_EQ(before->FindGlyphNoFallback(0x0416), nullptr);

    GlyphSet glyphs = (*fonts)->glyphs();
    ASSERT_TRUE(glyphs.add("\u0416\u03a9"));
    ASSERT_TRUE((*fonts)->rebuild(glyphs));
    EXPECT_EQ((*fonts)->glyphs(), glyphs);
    EXPECT_TRUE(ImGui::GetIO().Fonts->IsBuilt());
    EXPECT_EQ(ImGui::GetIO().Fonts->Fonts.Size, 3 * static_cast<int>(baked_font_sizes.size()));
    for (Family family : {Family::Outfit, Family::Proportional, Family::Semibold}) {
        for (float em : baked_font_sizes) {
            SCOPED_TRACE(testing::Message() << "family " << int(family) << " at " << em);
            ImFont* font = font_for(family, em);
            EXPECT_NE(font->FindGlyphNoFallback(0x0416), nullptr);
            EXPECT_NE(font->FindGlyphNoFallback(0x03A9), nullptr);
            EXPECT_NE(font->FindGlyphNoFallback(0x2026), nullptr);
            EXPECT_EQ(font->FallbackGlyph->Codepoint, 0xFFFDu);
            EXPECT_EQ(font->ContainerAtlas, ImGui::GetIO().Fonts);
        }
    }
    // The views keep their font pointers: the same fonts, the same glyphs.
    EXPECT_EQ(font_for(Family::Proportional, 13), before);
    EXPECT_FLOAT_EQ(before->FindGlyphNoFallback('M')->AdvanceX, m_advance);
    EXPECT_EQ(ImGui::GetIO().FontDefault, font_for(Family::Proportional, 13.5f));
    // Without a search for system fonts nothing else was looked for.
    EXPECT_TRUE((*fonts)->found_fonts().empty());
}

// The families and DejaVu have no CJK and no Tibetan: fontconfig finds the
// one where the system has it, and a character that no font has stays the
// replacement.
TEST_F(WindowFontsTest, SystemFontsFillWhatNoFamilyNorDejaVuHas) {
    const char32_t cjk[] = {0x5DE5, 0x4F5C};
    auto cjk_fonts = find_fonts_with(cjk);
    ASSERT_TRUE(cjk_fonts) << cjk_fonts.error().message;
    if (cjk_fonts->empty()) GTEST_SKIP() << "no installed font has CJK (fonts-droid-fallback)";
    const char32_t tibetan[] = {0x0F40};
    auto tibetan_fonts = find_fonts_with(tibetan);
    ASSERT_TRUE(tibetan_fonts);

    std::vector<std::vector<char32_t>> asked;
    FontFiles with_search = files();
    with_search.find_fonts = [&](std::span<const char32_t> characters) {
        asked.emplace_back(characters.begin(), characters.end());
        auto found = find_fonts_with(characters);
        return found ? *found : std::vector<FontFace>{};
    };
    auto fonts = build_window_fonts(ImGui::GetIO(), with_search, 1);
    ASSERT_TRUE(fonts) << fonts.error().message;
    EXPECT_TRUE(asked.empty()) << "the window's own characters need no search";

    GlyphSet glyphs = (*fonts)->glyphs();
    // Cyrillic is DejaVu's: only the others are looked for.
    glyphs.add("\u0416\u5de5\u4f5c\u0f40");
    ASSERT_TRUE((*fonts)->rebuild(glyphs));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], (std::vector<char32_t>{0x0F40, 0x4F5C, 0x5DE5}));
    EXPECT_EQ((*fonts)->found_fonts(), std::vector<std::string>{cjk_fonts->front().file});
    for (Family family : {Family::Outfit, Family::Proportional, Family::Semibold}) {
        for (float em : {11.0f, 28.0f}) {
            SCOPED_TRACE(testing::Message() << "family " << int(family) << " at " << em);
            ImFont* font = font_for(family, em);
            const ImFontGlyph* work = font->FindGlyphNoFallback(0x5DE5);
            ASSERT_NE(work, nullptr);
            // An em of the family's size: a CJK character is about one em wide.
            EXPECT_NEAR(work->AdvanceX, em, em * 0.1f);
            EXPECT_NE(font->FindGlyphNoFallback(0x4F5C), nullptr);
            EXPECT_NE(font->FindGlyphNoFallback(0x0416), nullptr);
            // Only what was needed came from the system font.
            EXPECT_EQ(font->FindGlyphNoFallback(0x5DE6), nullptr);
            if (tibetan_fonts->empty()) {
                EXPECT_EQ(font->FindGlyphNoFallback(0x0F40), nullptr);
                EXPECT_EQ(font->FindGlyph(0x0F40), font->FallbackGlyph);
            }
        }
    }
    // Each character is looked for once; one the found font has needs no search.
    glyphs.add("\u7ad9");
    ASSERT_TRUE((*fonts)->rebuild(glyphs));
    EXPECT_EQ(asked.size(), 1u);
    EXPECT_NE(font_for(Family::Proportional, 13)->FindGlyphNoFallback(0x7AD9), nullptr);
}

TEST_F(WindowFontsTest, FoundFilesThatAreNoFontsAreLeftOut) {
    const TempDir dir;
    const auto not_a_font = dir / "broken.ttf";
    std::ofstream(not_a_font) << "not a font";
    FontFiles with_search = files();
    with_search.find_fonts = [&](std::span<const char32_t>) {
        return std::vector<FontFace>{{.file = (dir / "missing.ttf").string(), .index = 0},
                                     {.file = not_a_font.string(), .index = 0},
                                     // A real font without the characters.
                                     {.file = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", .index = 3}};
    };
    auto fonts = build_window_fonts(ImGui::GetIO(), with_search, 1);
    ASSERT_TRUE(fonts) << fonts.error().message;
    GlyphSet glyphs;
    glyphs.add("\u5de5");
    EXPECT_TRUE((*fonts)->rebuild(glyphs));
    EXPECT_TRUE((*fonts)->found_fonts().empty());
    ImFont* font = font_for(Family::Proportional, 13);
    EXPECT_EQ(font->FindGlyph(0x5DE5), font->FallbackGlyph);
}

}  // namespace
}  // namespace velmora::gui_fonts_test
