// Window-manager states that GLFW cannot ask for, written with Xlib.
#pragma once

#include "gui/window/glfw_api.h"
#include "util/result.h"

namespace velmora {

// Marks a window that has not been mapped yet as kept off the taskbar and
// the pager and above other windows (_NET_WM_STATE), which the window
// manager reads when the window is first mapped. UI thread only.
Result<void> set_panel_states(GLFWwindow* window);

}  // namespace velmora
