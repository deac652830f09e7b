// The few Xlib calls the window needs beyond GLFW: the panel's window-manager
// states and the window's background (a colour, or the picture of its first
// frame), written before the window is first mapped (GLFW 3.3 has no hint
// for skipping the taskbar and pager, and writes "above" only when a window
// manager already runs). libX11 is opened on first use like GLFW itself,
// which has already mapped it by then; GLFW's X11 accessors are looked up in
// libglfw from a table of their own, as their declarations need Xlib's
// types. Include this only from the .cpp that talks to X: Xlib's headers
// define macros (None, Status, Bool, ...) that clash with ordinary names.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "util/dynamic_library.h"
#include "util/result.h"

// Every Xlib function the program calls.
#define VELMORA_LIBX11_FUNCTIONS(X) \
    X(XInternAtom)                  \
    X(XChangeProperty)              \
    X(XGetWindowAttributes)         \
    X(XSetWindowBackground)         \
    X(XCreatePixmap)                \
    X(XFreePixmap)                  \
    X(XCreateGC)                    \
    X(XFreeGC)                      \
    X(XCreateImage)                 \
    X(XPutImage)                    \
    X(XSetWindowBackgroundPixmap)

// GLFW's accessors for the X11 objects behind a window.
#define VELMORA_LIBGLFW_X11_FUNCTIONS(X) \
    X(glfwGetX11Display)                 \
    X(glfwGetX11Window)

namespace velmora::libx11 {

struct Api {
    static constexpr const char* file = "libX11.so.6";
    static constexpr std::string_view failure_prefix = "libX11 could not be loaded";
    VELMORA_LIBRARY_TABLE(VELMORA_LIBX11_FUNCTIONS)
};

struct GlfwApi {
    static constexpr const char* file = "libglfw.so.3";
    static constexpr std::string_view failure_prefix = "libglfw's X11 functions could not be loaded";
    VELMORA_LIBRARY_TABLE(VELMORA_LIBGLFW_X11_FUNCTIONS)
};

// Opens both tables on the first call (any thread); whether they can be used.
[[nodiscard]] inline Result<void> load() {
    auto x11 = opened_library<Api>().status();
    if (!x11) return x11;
    return opened_library<GlfwApi>().status();
}
inline const Api& api() noexcept { return opened_library<Api>().api(); }
inline const GlfwApi& glfw() noexcept { return opened_library<GlfwApi>().api(); }

}  // namespace velmora::libx11
