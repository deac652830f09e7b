#include "gui/window/views/font_fallback.h"

#include <memory>

#include "gui/window/platform/fontconfig_api.h"

namespace velmora {

namespace {

const libfontconfig::Api& fc() { return libfontconfig::api(); }

struct ConfigDeleter {
    void operator()(FcConfig* config) const { fc().FcConfigDestroy(config); }
};
struct PatternDeleter {
    void operator()(FcPattern* pattern) const { fc().FcPatternDestroy(pattern); }
};
struct CharSetDeleter {
    void operator()(FcCharSet* set) const { fc().FcCharSetDestroy(set); }
};
struct FontSetDeleter {
    void operator()(FcFontSet* set) const { fc().FcFontSetDestroy(set); }
};

}  // namespace

Result<std::vector<FontFace>> find_fonts_with(std::span<const char32_t> characters) {
    if (characters.empty()) return std::vector<FontFace>{};
    if (auto loaded = libfontconfig::load(); !loaded) return tl::unexpected(loaded.error());
    // A configuration of our own rather than fontconfig's process-wide one,
    // so that all it holds goes when the search is done.
    std::unique_ptr<FcConfig, ConfigDeleter> config(fc().FcInitLoadConfigAndFonts());
    if (!config) return fail("fontconfig: the font configuration could not be loaded");
    std::unique_ptr<FcPattern, PatternDeleter> pattern(fc().FcPatternCreate());
    std::unique_ptr<FcCharSet, CharSetDeleter> wanted(fc().FcCharSetCreate());
    if (!pattern || !wanted) return fail("fontconfig: out of memory");
    for (char32_t c : characters) fc().FcCharSetAddChar(wanted.get(), c);
    // Among the fonts that have the characters, the desktop's choice for
    // sans-serif text comes first: it sits best beside the window's own.
    fc().FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
    fc().FcPatternAddCharSet(pattern.get(), FC_CHARSET, wanted.get());
    fc().FcConfigSubstitute(config.get(), pattern.get(), FcMatchPattern);
    fc().FcDefaultSubstitute(pattern.get());
    FcResult result = FcResultNoMatch;
    std::unique_ptr<FcFontSet, FontSetDeleter> sorted(
        fc().FcFontSort(config.get(), pattern.get(), FcTrue, nullptr, &result));
    std::vector<FontFace> faces;
    if (!sorted) return faces;

    std::vector<char32_t> left(characters.begin(), characters.end());
    for (int i = 0; i < sorted->nfont && !left.empty(); ++i) {
        FcPattern* font = sorted->fonts[i];
        FcCharSet* has = nullptr;
        FcChar8* file = nullptr;
        if (fc().FcPatternGetCharSet(font, FC_CHARSET, 0, &has) != FcResultMatch ||
            fc().FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch || file == nullptr)
            continue;
        std::vector<char32_t> still;
        for (char32_t c : left)
            if (fc().FcCharSetHasChar(has, c) != FcTrue) still.push_back(c);
        if (still.size() == left.size()) continue;
        int index = 0;
        fc().FcPatternGetInteger(font, FC_INDEX, 0, &index);
        // The high bits name an instance of a variable font; the face is the
        // low ones.
        faces.push_back(FontFace{.file = reinterpret_cast<const char*>(file), .index = index & 0xFFFF});
        left = std::move(still);
    }
    return faces;
}

}  // namespace velmora
