// Scaffold until the frame driver lands: an empty window.
#include "gui/window/frame.h"

namespace velmora {

void window_update(WindowApp&, const FrameInput&, Viewport&) {}

std::array<float, 4> window_clear_color(const WindowApp&) { return {1, 1, 1, 1}; }

}  // namespace velmora
