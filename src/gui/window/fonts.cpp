#include "gui/window/fonts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace velmora {

namespace {

// Latin with Latin-1 and Extended-A, the dashes, quotes, bullets and "…" of
// General Punctuation, the euro sign, and the replacement character that
// ImGui draws for anything else.
constexpr ImWchar glyph_ranges[] = {0x0020, 0x017F, 0x2010, 0x2027, 0x20AC, 0x20AC, 0xFFFD, 0xFFFD, 0};

std::uint32_t be32(std::span<const unsigned char> b, size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           b[at + 3];
}
std::uint16_t be16(std::span<const unsigned char> b, size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

struct Table {
    size_t offset = 0;
    size_t length = 0;
};

std::optional<Table> find_table(std::span<const unsigned char> ttf, std::string_view tag) {
    const size_t count = be16(ttf, 4);
    if (ttf.size() < 12 + count * 16) return std::nullopt;
    for (size_t i = 0; i < count; ++i) {
        const size_t record = 12 + i * 16;
        if (std::string_view(reinterpret_cast<const char*>(ttf.data() + record), 4) != tag) continue;
        const size_t offset = be32(ttf, record + 8);
        const size_t length = be32(ttf, record + 12);
        if (offset > ttf.size() || length > ttf.size() - offset) return std::nullopt;
        return Table{offset, length};
    }
    return std::nullopt;
}

const char* family_name(Family family) {
    switch (family) {
        case Family::Outfit:
            return "outfit";
        case Family::Proportional:
            return "instrument";
        case Family::Semibold:
            return "instrument-semibold";
    }
    return "?";
}

// Closest baked size; a tie goes to the smaller.
size_t size_index(float size) {
    size_t best = 0;
    for (size_t i = 1; i < baked_font_sizes.size(); ++i)
        if (std::fabs(baked_font_sizes[i] - size) < std::fabs(baked_font_sizes[best] - size)) best = i;
    return best;
}

const WindowFonts* current_fonts() {
    if (ImGui::GetCurrentContext() == nullptr) return nullptr;
    return static_cast<const WindowFonts*>(ImGui::GetIO().UserData);
}

// ImGui scales a font so that its ascent to descent spans SizePixels; an em
// of `em_pixels` therefore asks for this.
float ascent_to_descent(const FontMetrics& m, float em_pixels) {
    return em_pixels * static_cast<float>(m.ascender - m.descender) / static_cast<float>(m.units_per_em);
}

ImFontConfig font_config(std::span<const unsigned char> ttf, float size_pixels, bool merge, const char* name,
                         float em) {
    ImFontConfig config;
    // ImGui copies font data it does not own, per font: 36 copies of DejaVu
    // Sans alone were 27 MB and most of the start-up time. Marked as owned,
    // it is used in place; build_window_fonts takes the mark back before
    // ImGui could free it (the data is embedded, or the caller's).
    config.FontData = const_cast<unsigned char*>(ttf.data());
    config.FontDataSize = static_cast<int>(ttf.size());
    config.FontDataOwnedByAtlas = true;
    config.SizePixels = size_pixels;
    config.GlyphRanges = glyph_ranges;
    // Every size is baked for itself, so ImGui's default of three
    // horizontal samples per pixel buys little and made the atlas half as
    // big again; two still place glyphs at half pixels.
    config.OversampleH = 2;
    config.MergeMode = merge;
    std::snprintf(config.Name, sizeof config.Name, "%s %g%s", name, static_cast<double>(em), merge ? " +" : "");
    return config;
}

// ImGui looks glyphs up in tables indexed by code point, so U+FFFD alone
// made each font's tables 64K entries long (14 MB for the 36 fonts). U+FFFD
// is each font's fallback glyph, which ImGui also draws for any code point
// past the end of its tables: cut them after the last glyph below U+FFFD.
void drop_replacement_lookup(ImFont& font) {
    if (font.FallbackGlyph == nullptr || font.FallbackGlyph->Codepoint != 0xFFFD) return;
    unsigned int last = 0;
    for (const ImFontGlyph& glyph : font.Glyphs)
        if (glyph.Codepoint != 0xFFFD && glyph.Codepoint > last) last = glyph.Codepoint;
    const int size = static_cast<int>(last) + 1;
    if (size >= font.IndexLookup.Size) return;
    ImVector<ImWchar> lookup;
    lookup.resize(size);
    std::copy_n(font.IndexLookup.Data, size, lookup.Data);
    ImVector<float> advance;
    advance.resize(size);
    std::copy_n(font.IndexAdvanceX.Data, size, advance.Data);
    font.IndexLookup.swap(lookup);
    font.IndexAdvanceX.swap(advance);
}

}  // namespace

std::optional<FontMetrics> read_font_metrics(std::span<const unsigned char> ttf) {
    if (ttf.size() < 12) return std::nullopt;
    // TrueType outlines only: what ImGui's rasteriser opens at index 0.
    const std::uint32_t version = be32(ttf, 0);
    if (version != 0x00010000 && version != 0x74727565 /* "true" */) return std::nullopt;
    for (std::string_view needed : {"cmap", "hmtx", "loca", "glyf"})
        if (!find_table(ttf, needed)) return std::nullopt;
    const auto head = find_table(ttf, "head");
    const auto hhea = find_table(ttf, "hhea");
    if (!head || head->length < 54 || !hhea || hhea->length < 36) return std::nullopt;
    FontMetrics m;
    m.units_per_em = be16(ttf, head->offset + 18);
    m.ascender = static_cast<std::int16_t>(be16(ttf, hhea->offset + 4));
    m.descender = static_cast<std::int16_t>(be16(ttf, hhea->offset + 6));
    if (m.units_per_em < 16 || m.ascender - m.descender <= 0) return std::nullopt;
    return m;
}

ImFont* font_for(Family family, float size) {
    const auto* fonts = current_fonts();
    return fonts != nullptr ? fonts->font(family, size) : nullptr;
}

float imgui_font_size(Family family, float size) {
    const auto* fonts = current_fonts();
    return fonts != nullptr ? fonts->imgui_size(family, size) : size;
}

WindowFonts::~WindowFonts() {
    if (io_.UserData == this) io_.UserData = nullptr;
}

ImFont* WindowFonts::font(Family family, float size) const {
    return fonts_[static_cast<size_t>(family)][size_index(size)];
}

float WindowFonts::imgui_size(Family family, float size) const {
    return size * em_to_imgui_[static_cast<size_t>(family)];
}

Result<std::unique_ptr<WindowFonts>> build_window_fonts(ImGuiIO& io, const FontFiles& files, float content_scale) {
    if (!(content_scale > 0) || !std::isfinite(content_scale)) content_scale = 1;
    const std::span<const unsigned char> sources[3] = {files.outfit, files.instrument, files.instrument_semibold};
    FontMetrics metrics[3];
    for (size_t f = 0; f < 3; ++f) {
        const char* name = family_name(static_cast<Family>(f));
        if (sources[f].empty()) return fail(fmt::format("the font {} is missing from this build", name));
        const auto m = read_font_metrics(sources[f]);
        if (!m) return fail(fmt::format("the font {} is not a usable TrueType font", name));
        metrics[f] = *m;
    }
    std::optional<FontMetrics> fallback;
    if (!files.fallback.empty()) {
        fallback = read_font_metrics(files.fallback);
        if (!fallback) return fail("the fallback font is not a usable TrueType font");
    }

    std::unique_ptr<WindowFonts> fonts(new WindowFonts(io));
    ImFontAtlas& atlas = *io.Fonts;
    atlas.Clear();
    // The borrowed data is ImGui's to read but never to free (see
    // font_config), and it is not kept past the build.
    struct DropInput {
        ImFontAtlas& atlas;
        ~DropInput() {
            for (ImFontConfig& config : atlas.ConfigData) config.FontDataOwnedByAtlas = false;
            atlas.ClearInputData();
        }
    };
    bool built = false;
    {
        const DropInput drop{atlas};
        for (size_t f = 0; f < 3; ++f) {
            const char* name = family_name(static_cast<Family>(f));
            fonts->em_to_imgui_[f] = ascent_to_descent(metrics[f], 1);
            for (size_t s = 0; s < baked_font_sizes.size(); ++s) {
                const float em = baked_font_sizes[s];
                const float em_pixels = em * content_scale;
                ImFontConfig main = font_config(sources[f], ascent_to_descent(metrics[f], em_pixels), false, name, em);
                fonts->fonts_[f][s] = atlas.AddFont(&main);
                if (fallback) {
                    // The same em, so fallback glyphs match the family's size.
                    ImFontConfig behind =
                        font_config(files.fallback, ascent_to_descent(*fallback, em_pixels), true, "dejavu", em);
                    atlas.AddFont(&behind);
                }
            }
        }
        built = atlas.Build();
    }
    if (!built) {
        atlas.Clear();
        return fail("the window's fonts could not be baked");
    }

    for (ImFont* font : atlas.Fonts) drop_replacement_lookup(*font);
    io.FontDefault = fonts->font(Family::Proportional, 13.5f);
    io.FontGlobalScale = 1 / content_scale;
    io.UserData = fonts.get();
    return fonts;
}

}  // namespace velmora
