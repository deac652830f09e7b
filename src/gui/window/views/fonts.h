// The window's fonts: three families baked into ImGui's atlas at the sizes
// the views use, with DejaVu Sans merged behind each for missing glyphs and,
// behind that, the system fonts found for what DejaVu lacks too. Only the
// characters the window has to draw are baked. Sizes given to these
// functions are em sizes in points.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "gui/window/views/font_fallback.h"
#include "util/result.h"

namespace velmora {

enum class Family : std::uint8_t { Outfit = 0, Proportional = 1, Semibold = 2 };

// The baked font of this family closest to `size` points (never null once
// fonts are built). UI thread only.
ImFont* font_for(Family family, float size);

// The size to hand ImGui (AddText, CalcTextSizeA) so that `family` draws at
// an em size of `size` points: ImGui sizes a font by its ascent to descent.
// UI thread only.
float imgui_font_size(Family family, float size);

// The em sizes, in points, at which every family is baked.
inline constexpr std::array<float, 12> baked_font_sizes{11, 12, 13, 13.5f, 14, 15, 16, 18, 20, 22, 24, 28};

// A TrueType file's vertical metrics, as ImGui's rasteriser reads them.
struct FontMetrics {
    int units_per_em = 0;
    int ascender = 0;   // hhea
    int descender = 0;  // hhea, negative below the baseline
};
// None when the bytes are not a TrueType font with the tables ImGui needs.
[[nodiscard]] std::optional<FontMetrics> read_font_metrics(std::span<const unsigned char> ttf);

// The characters the atlas holds: those of the window's own texts (printable
// ASCII and "…"), U+FFFD, which ImGui draws for any other, and whatever texts
// were added. ImGui's characters are 16-bit: one past U+FFFF draws as U+FFFD
// and is not kept.
class GlyphSet {
public:
    GlyphSet();
    // No character at all.
    static GlyphSet none() { return GlyphSet(std::bitset<0x10000>()); }
    // Adds the characters of `text` (valid UTF-8); whether any was new.
    bool add(std::string_view text);
    bool add_code_point(char32_t c);
    bool has(char32_t c) const { return c < 0x10000 && bits_[c]; }
    // In ascending order.
    std::vector<char32_t> characters() const;
    // ImGui's glyph ranges: first and last of each run, then 0; the second
    // only of the characters that `other` has too.
    std::vector<ImWchar> ranges() const;
    std::vector<ImWchar> ranges_within(const GlyphSet& other) const;

    friend bool operator==(const GlyphSet&, const GlyphSet&) = default;

private:
    explicit GlyphSet(const std::bitset<0x10000>& bits) : bits_(bits) {}
    std::bitset<0x10000> bits_;
};

// The faces of system fonts that hold `characters`, best first (see
// font_fallback.h); an empty function never looks.
using FindFonts = std::function<std::vector<FontFace>(std::span<const char32_t> characters)>;

// The font files, borrowed for as long as the WindowFonts built from them
// lives (a rebuild reads them again).
struct FontFiles {
    std::span<const unsigned char> outfit;
    std::span<const unsigned char> instrument;
    std::span<const unsigned char> instrument_semibold;
    std::span<const unsigned char> fallback;  // DejaVu Sans; empty: no fallback
    FindFonts find_fonts = {};                // for what none of the above has
};

// The baked families of one ImGui context. While it lives, font_for and
// imgui_font_size answer from it (it is the context's io.UserData).
class WindowFonts {
public:
    WindowFonts(const WindowFonts&) = delete;
    WindowFonts& operator=(const WindowFonts&) = delete;
    ~WindowFonts();

    ImFont* font(Family family, float size) const;
    float imgui_size(Family family, float size) const;

    // The characters asked for so far (baked, unless a bake failed).
    const GlyphSet& glyphs() const { return glyphs_; }
    // The system fonts merged in for characters the window's fonts and
    // DejaVu lack, by file.
    std::vector<std::string> found_fonts() const;

    // Bakes the atlas again with `glyphs`, looking for system fonts that hold
    // what the families and DejaVu lack; a character no installed font has
    // draws as U+FFFD. Between frames only (UI thread): the font texture must
    // be uploaded again after. The ImFont pointers stay the same. When the
    // new atlas cannot be baked, the old glyphs are baked again and `glyphs`
    // is not asked for again.
    [[nodiscard]] Result<void> rebuild(const GlyphSet& glyphs);

private:
    friend Result<std::unique_ptr<WindowFonts>> build_window_fonts(ImGuiIO& io, const FontFiles& files,
                                                                   float content_scale, const GlyphSet& glyphs);
    struct Face;
    WindowFonts(ImGuiIO& io, const FontFiles& files, float content_scale);
    [[nodiscard]] Result<void> bake(const GlyphSet& glyphs);
    void find_faces_for(const GlyphSet& glyphs);

    ImGuiIO& io_;
    FontFiles files_;
    float content_scale_ = 1;
    std::array<std::array<ImFont*, baked_font_sizes.size()>, 3> fonts_{};
    std::array<float, 3> em_to_imgui_{1, 1, 1};
    GlyphSet glyphs_;
    std::vector<std::unique_ptr<Face>> faces_;  // found through files_.find_fonts
    GlyphSet looked_for_ = GlyphSet::none();    // characters already searched for
};

// Bakes the three families into io.Fonts (empty before) at every size times
// `content_scale` pixels with the characters of `glyphs`, sets ImGui's
// default font and global scale, and installs the result as io.UserData.
// Fails naming a family whose file is missing or is not a usable font; the
// atlas is then left empty.
[[nodiscard]] Result<std::unique_ptr<WindowFonts>> build_window_fonts(ImGuiIO& io, const FontFiles& files,
                                                                      float content_scale,
                                                                      const GlyphSet& glyphs = GlyphSet{});

}  // namespace velmora
