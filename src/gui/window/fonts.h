// The window's fonts: three families baked into ImGui's atlas at the sizes
// the views use, with DejaVu Sans merged behind each for missing glyphs.
// Sizes given to these functions are em sizes in points.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <imgui.h>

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
std::optional<FontMetrics> read_font_metrics(std::span<const unsigned char> ttf);

// The font files, borrowed for the build only.
struct FontFiles {
    std::span<const unsigned char> outfit;
    std::span<const unsigned char> instrument;
    std::span<const unsigned char> instrument_semibold;
    std::span<const unsigned char> fallback;  // DejaVu Sans; empty: no fallback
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

private:
    friend Result<std::unique_ptr<WindowFonts>> build_window_fonts(ImGuiIO& io, const FontFiles& files,
                                                                   float content_scale);
    explicit WindowFonts(ImGuiIO& io) : io_(io) {}

    ImGuiIO& io_;
    std::array<std::array<ImFont*, baked_font_sizes.size()>, 3> fonts_{};
    std::array<float, 3> em_to_imgui_{1, 1, 1};
};

// Bakes the three families into io.Fonts (empty before) at every size times
// `content_scale` pixels, sets ImGui's default font and global scale, and
// installs the result as io.UserData. Fails naming a family whose file is
// missing or is not a usable font; the atlas is then left empty.
Result<std::unique_ptr<WindowFonts>> build_window_fonts(ImGuiIO& io, const FontFiles& files, float content_scale);

}  // namespace velmora
