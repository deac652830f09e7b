#include "gui/window/x11_states.h"

#include "gui/window/x11_api.h"

namespace velmora {

Result<void> set_panel_states(GLFWwindow* window) {
    if (auto loaded = libx11::load(); !loaded) return tl::unexpected(loaded.error());
    const auto& x = libx11::api();
    Display* display = libx11::glfw().glfwGetX11Display();
    const ::Window handle = libx11::glfw().glfwGetX11Window(window);
    if (display == nullptr || handle == 0) return fail("the window has no X11 window");
    Atom states[] = {
        x.XInternAtom(display, "_NET_WM_STATE_SKIP_TASKBAR", False),
        x.XInternAtom(display, "_NET_WM_STATE_SKIP_PAGER", False),
        x.XInternAtom(display, "_NET_WM_STATE_ABOVE", False),
    };
    // Replaces what GLFW wrote: at most "above", and only with a window
    // manager that announces it.
    x.XChangeProperty(display, handle, x.XInternAtom(display, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(states), 3);
    return {};
}

}  // namespace velmora
