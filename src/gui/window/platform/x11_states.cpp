#include "gui/window/platform/x11_states.h"

#include <bit>

#include "gui/window/platform/x11_api.h"

namespace velmora {

namespace {

// An 8-bit channel scaled to the bits of `mask`, in their place.
unsigned long channel_bits(std::uint8_t value, unsigned long mask) {
    if (mask == 0) return 0;
    const int shift = std::countr_zero(mask);
    const unsigned long top = mask >> shift;
    return ((static_cast<unsigned long>(value) * top + 127) / 255) << shift;
}

}  // namespace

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

Result<void> set_window_background(GLFWwindow* window, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    if (auto loaded = libx11::load(); !loaded) return tl::unexpected(loaded.error());
    const auto& x = libx11::api();
    Display* display = libx11::glfw().glfwGetX11Display();
    const ::Window handle = libx11::glfw().glfwGetX11Window(window);
    if (display == nullptr || handle == 0) return fail("the window has no X11 window");
    XWindowAttributes attributes{};
    if (x.XGetWindowAttributes(display, handle, &attributes) == 0 || attributes.visual == nullptr)
        return fail("read the X11 window's visual");
    const Visual& visual = *attributes.visual;
    unsigned long pixel = channel_bits(red, visual.red_mask) | channel_bits(green, visual.green_mask) |
                          channel_bits(blue, visual.blue_mask);
    // A 32-bit visual keeps alpha in the bits the colours leave: opaque.
    if (attributes.depth == 32) pixel |= 0xffffffffUL & ~(visual.red_mask | visual.green_mask | visual.blue_mask);
    x.XSetWindowBackground(display, handle, pixel);
    return {};
}

}  // namespace velmora
