// Window-manager states and the window's background, which GLFW cannot ask
// for, written with Xlib.
#pragma once

#include <cstdint>

#include "gui/window/platform/glfw_api.h"
#include "util/result.h"

namespace velmora {

// Marks a window that has not been mapped yet as kept off the taskbar and
// the pager and above other windows (_NET_WM_STATE), which the window
// manager reads when the window is first mapped. UI thread only.
[[nodiscard]] Result<void> set_panel_states(GLFWwindow* window);

// The colour (8-bit sRGB) the X server fills the window with where nothing
// has been drawn: at the moment it is mapped, and in what a resize uncovers.
// Without it the window shows black until its first frame arrives. UI thread
// only.
[[nodiscard]] Result<void> set_window_background(GLFWwindow* window, std::uint8_t red, std::uint8_t green,
                                                 std::uint8_t blue);

}  // namespace velmora
