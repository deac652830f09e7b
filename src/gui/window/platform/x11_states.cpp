#include "gui/window/platform/x11_states.h"

#include <bit>
#include <cstddef>
#include <vector>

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

namespace {

// The X11 window behind `window`, with its visual and depth.
struct XWindow {
    Display* display = nullptr;
    ::Window handle = 0;
    XWindowAttributes attributes{};
};

Result<XWindow> x_window(GLFWwindow* window) {
    if (auto loaded = libx11::load(); !loaded) return tl::unexpected(loaded.error());
    XWindow out;
    out.display = libx11::glfw().glfwGetX11Display();
    out.handle = libx11::glfw().glfwGetX11Window(window);
    if (out.display == nullptr || out.handle == 0) return fail("the window has no X11 window");
    if (libx11::api().XGetWindowAttributes(out.display, out.handle, &out.attributes) == 0 ||
        out.attributes.visual == nullptr)
        return fail("read the X11 window's visual");
    return out;
}

// The pixel value of an opaque colour in the window's visual.
unsigned long pixel_of(const XWindowAttributes& attributes, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    const Visual& visual = *attributes.visual;
    unsigned long pixel = channel_bits(red, visual.red_mask) | channel_bits(green, visual.green_mask) |
                          channel_bits(blue, visual.blue_mask);
    // A 32-bit visual keeps alpha in the bits the colours leave: opaque.
    if (attributes.depth == 32) pixel |= 0xffffffffUL & ~(visual.red_mask | visual.green_mask | visual.blue_mask);
    return pixel;
}

}  // namespace

Result<void> set_window_background(GLFWwindow* window, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    auto target = x_window(window);
    if (!target) return tl::unexpected(target.error());
    libx11::api().XSetWindowBackground(target->display, target->handle, pixel_of(target->attributes, red, green, blue));
    return {};
}

Result<void> set_window_background_picture(GLFWwindow* window, int width, int height,
                                           std::span<const std::uint8_t> rgba) {
    if (width <= 0 || height <= 0 || rgba.size() < static_cast<std::size_t>(width) * height * 4)
        return fail("the picture has fewer pixels than its size");
    auto target = x_window(window);
    if (!target) return tl::unexpected(target.error());
    const auto& x = libx11::api();
    XImage* image =
        x.XCreateImage(target->display, target->attributes.visual, static_cast<unsigned>(target->attributes.depth),
                       ZPixmap, 0, nullptr, static_cast<unsigned>(width), static_cast<unsigned>(height), 32, 0);
    if (image == nullptr) return fail("make an X11 image");
    // The pixels are ours: the image lets go of them before it goes.
    struct DropImage {
        XImage* image;
        ~DropImage() {
            image->data = nullptr;
            XDestroyImage(image);
        }
    } drop{image};
    if (image->bits_per_pixel != 32 || image->bytes_per_line % 4 != 0)
        return fail("the window's pixels are not 32 bits wide");
    const std::size_t stride = static_cast<std::size_t>(image->bytes_per_line) / 4;
    std::vector<std::uint32_t> pixels(stride * static_cast<std::size_t>(height));
    for (std::size_t y = 0; y < static_cast<std::size_t>(height); ++y) {
        for (std::size_t column = 0; column < static_cast<std::size_t>(width); ++column) {
            const std::uint8_t* p = rgba.data() + (y * static_cast<std::size_t>(width) + column) * 4;
            pixels[y * stride + column] = static_cast<std::uint32_t>(pixel_of(target->attributes, p[0], p[1], p[2]));
        }
    }
    // Written in this machine's order; Xlib turns them to the server's.
    image->byte_order = std::endian::native == std::endian::little ? LSBFirst : MSBFirst;
    image->data = reinterpret_cast<char*>(pixels.data());
    const Pixmap pixmap =
        x.XCreatePixmap(target->display, target->handle, static_cast<unsigned>(width), static_cast<unsigned>(height),
                        static_cast<unsigned>(target->attributes.depth));
    GC gc = x.XCreateGC(target->display, pixmap, 0, nullptr);
    x.XPutImage(target->display, pixmap, gc, image, 0, 0, 0, 0, static_cast<unsigned>(width),
                static_cast<unsigned>(height));
    x.XFreeGC(target->display, gc);
    // The window holds on to the pixmap for as long as it is its background.
    x.XSetWindowBackgroundPixmap(target->display, target->handle, pixmap);
    x.XFreePixmap(target->display, pixmap);
    return {};
}

}  // namespace velmora
