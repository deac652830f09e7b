// The window's fonts: three families baked into ImGui's atlas at the sizes
// the views use, with DejaVu Sans merged behind each for missing glyphs.
#pragma once

#include <cstdint>

#include <imgui.h>

namespace velmora {

enum class Family : std::uint8_t { Outfit = 0, Proportional = 1, Semibold = 2 };

// The baked font of this family closest to `size` points (never null once
// fonts are built). UI thread only.
ImFont* font_for(Family family, float size);

}  // namespace velmora
