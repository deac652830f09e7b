#include "gui/window/views/fonts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <stb_truetype.h>

#include "util/file_io.h"
#include "util/utf8.h"

namespace velmora {

namespace {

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

ImFontConfig font_config(std::span<const unsigned char> ttf, float size_pixels, bool merge, const char* name, float em,
                         const ImWchar* ranges) {
    ImFontConfig config;
    // ImGui copies font data it does not own, per font: 36 copies of DejaVu
    // Sans alone were 27 MB and most of the start-up time. Marked as owned,
    // it is used in place; build_window_fonts takes the mark back before
    // ImGui could free it (the data is embedded, or the caller's).
    config.FontData = const_cast<unsigned char*>(ttf.data());
    config.FontDataSize = static_cast<int>(ttf.size());
    config.FontDataOwnedByAtlas = true;
    config.SizePixels = size_pixels;
    config.GlyphRanges = ranges;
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

// A font's character map, for asking which characters it has.
struct CharMap {
    stbtt_fontinfo info{};
    bool usable = false;

    CharMap() = default;
    CharMap(std::span<const unsigned char> ttf, int index) {
        if (ttf.empty()) return;
        const int offset = stbtt_GetFontOffsetForIndex(ttf.data(), index);
        usable = offset >= 0 && stbtt_InitFont(&info, ttf.data(), offset) != 0;
    }
    bool has(char32_t c) const { return usable && stbtt_FindGlyphIndex(&info, static_cast<int>(c)) != 0; }
};

// Ranges for exactly the characters of `set` for which `keep` holds.
template <class Keep>
std::vector<ImWchar> ranges_of(const std::bitset<0x10000>& set, Keep&& keep) {
    std::vector<ImWchar> ranges;
    for (char32_t c = 1; c < 0x10000; ++c) {
        if (!set[c] || !keep(c)) continue;
        if (!ranges.empty() && ranges.back() == c - 1) {
            ranges.back() = static_cast<ImWchar>(c);
        } else {
            ranges.push_back(static_cast<ImWchar>(c));
            ranges.push_back(static_cast<ImWchar>(c));
        }
    }
    ranges.push_back(0);
    return ranges;
}

}  // namespace

// A system font found for characters that the families and DejaVu lack,
// merged behind them for those characters only.
struct WindowFonts::Face {
    std::string file;
    int index = 0;
    std::vector<unsigned char> data;  // read once, kept for later bakes
    CharMap map;
    float em_to_imgui = 1;
    GlyphSet used_for = GlyphSet::none();  // only the characters it was found for
};

GlyphSet::GlyphSet() {
    // The window's own texts are English: printable ASCII, and "…" in the
    // labels of what is under way and where a text is cut short.
    for (char32_t c = 0x20; c < 0x7F; ++c) bits_[c] = true;
    bits_[0x2026] = true;
    bits_[0xFFFD] = true;
}

bool GlyphSet::add(std::string_view text) {
    bool added = false;
    for (size_t pos = 0; pos < text.size();)
        if (add_code_point(next_code_point(text, pos))) added = true;
    return added;
}

bool GlyphSet::add_code_point(char32_t c) {
    // Control characters draw nothing; ImGui cannot hold past U+FFFF.
    if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c >= 0x10000 || bits_[c]) return false;
    bits_[c] = true;
    return true;
}

std::vector<char32_t> GlyphSet::characters() const {
    std::vector<char32_t> out;
    for (char32_t c = 0; c < 0x10000; ++c)
        if (bits_[c]) out.push_back(c);
    return out;
}

std::vector<ImWchar> GlyphSet::ranges() const {
    return ranges_of(bits_, [](char32_t) { return true; });
}

std::vector<ImWchar> GlyphSet::ranges_within(const GlyphSet& other) const {
    return ranges_of(bits_, [&](char32_t c) { return other.has(c); });
}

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

WindowFonts::WindowFonts(ImGuiIO& io, const FontFiles& files, float content_scale)
    : io_(io), files_(files), content_scale_(content_scale) {}

std::vector<std::string> WindowFonts::found_fonts() const {
    std::vector<std::string> files;
    for (const auto& face : faces_) files.push_back(face->file);
    return files;
}

// Looks for system fonts for the characters of `glyphs` that a family and
// DejaVu behind it lack; each character is looked for once.
void WindowFonts::find_faces_for(const GlyphSet& glyphs) {
    if (!files_.find_fonts) return;
    const CharMap families[3] = {CharMap(files_.outfit, 0), CharMap(files_.instrument, 0),
                                 CharMap(files_.instrument_semibold, 0)};
    const CharMap dejavu(files_.fallback, 0);
    std::vector<char32_t> wanted;
    for (char32_t c : glyphs.characters()) {
        if (c == 0xFFFD || looked_for_.has(c) || dejavu.has(c)) continue;
        if (std::all_of(std::begin(families), std::end(families), [c](const CharMap& m) { return m.has(c); })) continue;
        const auto known = std::find_if(faces_.begin(), faces_.end(), [c](const auto& f) { return f->map.has(c); });
        if (known != faces_.end()) {
            (*known)->used_for.add_code_point(c);
            continue;
        }
        wanted.push_back(c);
    }
    if (wanted.empty()) return;
    for (char32_t c : wanted) looked_for_.add_code_point(c);

    for (const FontFace& found : files_.find_fonts(wanted)) {
        if (wanted.empty()) break;
        const bool loaded = std::any_of(faces_.begin(), faces_.end(), [&](const auto& f) {
            return f->file == found.file && f->index == found.index;
        });
        if (loaded) continue;
        auto face = std::make_unique<Face>();
        face->file = found.file;
        face->index = found.index;
        // A font file is a few megabytes at most; a larger one is not a font
        // to merge.
        constexpr std::size_t most = std::size_t{64} << 20;
        auto bytes = read_file(found.file, most);
        if (!bytes || bytes->size() > most) continue;
        face->data.assign(bytes->begin(), bytes->end());
        face->map = CharMap(face->data, found.index);
        if (!face->map.usable) continue;
        int ascent = 0, descent = 0, gap = 0;
        stbtt_GetFontVMetrics(&face->map.info, &ascent, &descent, &gap);
        const float per_em = stbtt_ScaleForMappingEmToPixels(&face->map.info, 1);
        if (ascent - descent <= 0 || !(per_em > 0)) continue;
        face->em_to_imgui = per_em * static_cast<float>(ascent - descent);
        std::vector<char32_t> still;
        for (char32_t c : wanted) {
            if (face->map.has(c))
                face->used_for.add_code_point(c);
            else
                still.push_back(c);
        }
        if (still.size() == wanted.size()) continue;
        wanted = std::move(still);
        faces_.push_back(std::move(face));
    }
}

Result<void> WindowFonts::bake(const GlyphSet& glyphs) {
    const std::span<const unsigned char> sources[3] = {files_.outfit, files_.instrument, files_.instrument_semibold};
    std::optional<FontMetrics> metrics[3];
    for (size_t f = 0; f < 3; ++f) metrics[f] = read_font_metrics(sources[f]);
    const auto fallback = files_.fallback.empty() ? std::nullopt : read_font_metrics(files_.fallback);
    const bool first = fonts_[0][0] == nullptr;

    ImFontAtlas& atlas = *io_.Fonts;
    if (first) {
        atlas.Clear();
    } else {
        // The fonts themselves stay (the views hold pointers to them); their
        // glyphs go and are baked anew.
        atlas.ClearInputData();
        atlas.ClearTexData();
    }
    const std::vector<ImWchar> ranges = glyphs.ranges();
    std::vector<std::vector<ImWchar>> face_ranges;
    for (const auto& face : faces_) face_ranges.push_back(face->used_for.ranges_within(glyphs));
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
            em_to_imgui_[f] = ascent_to_descent(*metrics[f], 1);
            for (size_t s = 0; s < baked_font_sizes.size(); ++s) {
                const float em = baked_font_sizes[s];
                const float em_pixels = em * content_scale_;
                ImFontConfig main =
                    font_config(sources[f], ascent_to_descent(*metrics[f], em_pixels), false, name, em, ranges.data());
                if (first) {
                    fonts_[f][s] = atlas.AddFont(&main);
                } else {
                    // AddFont would make a new font; this one is baked into
                    // the font that is already there.
                    main.DstFont = fonts_[f][s];
                    atlas.ConfigData.push_back(main);
                }
                if (fallback) {
                    // The same em, so fallback glyphs match the family's size.
                    ImFontConfig behind = font_config(files_.fallback, ascent_to_descent(*fallback, em_pixels), true,
                                                      "dejavu", em, ranges.data());
                    behind.DstFont = fonts_[f][s];
                    atlas.AddFont(&behind);
                }
                for (size_t i = 0; i < faces_.size(); ++i) {
                    const Face& face = *faces_[i];
                    if (face_ranges[i].size() < 2) continue;
                    ImFontConfig found =
                        font_config(face.data, em_pixels * face.em_to_imgui, true, "system", em, face_ranges[i].data());
                    found.FontNo = face.index;
                    found.DstFont = fonts_[f][s];
                    atlas.AddFont(&found);
                }
            }
        }
        built = atlas.Build();
    }
    if (!built) return fail("the window's fonts could not be baked");
    for (ImFont* font : atlas.Fonts) drop_replacement_lookup(*font);
    glyphs_ = glyphs;
    return {};
}

Result<void> WindowFonts::rebuild(const GlyphSet& glyphs) {
    find_faces_for(glyphs);
    const GlyphSet before = glyphs_;
    auto baked = bake(glyphs);
    if (baked) return {};
    // What baked before bakes again; the new characters draw as U+FFFD.
    auto again = bake(before);
    glyphs_ = glyphs;
    if (!again) return fail(baked.error().message + ", nor could the ones before");
    return baked;
}

Result<std::unique_ptr<WindowFonts>> build_window_fonts(ImGuiIO& io, const FontFiles& files, float content_scale,
                                                        const GlyphSet& glyphs) {
    if (!(content_scale > 0) || !std::isfinite(content_scale)) content_scale = 1;
    const std::span<const unsigned char> sources[3] = {files.outfit, files.instrument, files.instrument_semibold};
    for (size_t f = 0; f < 3; ++f) {
        const char* name = family_name(static_cast<Family>(f));
        if (sources[f].empty()) return fail(fmt::format("the font {} is missing from this build", name));
        if (!read_font_metrics(sources[f])) return fail(fmt::format("the font {} is not a usable TrueType font", name));
    }
    if (!files.fallback.empty() && !read_font_metrics(files.fallback))
        return fail("the fallback font is not a usable TrueType font");

    std::unique_ptr<WindowFonts> fonts(new WindowFonts(io, files, content_scale));
    fonts->find_faces_for(glyphs);
    if (auto baked = fonts->bake(glyphs); !baked) {
        io.Fonts->Clear();
        return tl::unexpected(baked.error());
    }
    io.FontDefault = fonts->font(Family::Proportional, 13.5f);
    io.FontGlobalScale = 1 / content_scale;
    io.UserData = fonts.get();
    return fonts;
}

}  // namespace velmora
