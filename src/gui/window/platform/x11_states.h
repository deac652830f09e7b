// Window-manager states and the window's background, which GLFW cannot ask
// for, written with Xlib.
#pragma once

#include <cstdint>
#include <span>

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

// A picture (8-bit RGBA, top row first, alpha ignored) as what the X server
// shows in the window until it draws: the frame drawn while the window was
// hidden, so that the window shows it from the moment it is mapped instead
// of a blank area until its first frame after the map arrives. Replaced by
// set_window_background once that frame is on screen. UI thread only.
Result<void> set_window_background_picture(GLFWwindow* window, int width, int height,
                                           std::span<const std::uint8_t> rgba);

}  // namespace velmora
