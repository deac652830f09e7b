// The per-frame driver of a window: closes a lost window, picks the palette,
// runs the screenshot mode, loads textures, applies focus and Escape, and
// draws the view.
#pragma once

#include <array>

#include "gui/window/frame_io.h"
#include "gui/window/window_app.h"

namespace velmora {

void window_update(WindowApp& app, const FrameInput& input, Viewport& viewport);
// Linear RGBA that fills the window before painting.
std::array<float, 4> window_clear_color(const WindowApp& app);

}  // namespace velmora
