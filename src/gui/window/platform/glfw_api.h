// GLFW, opened when a window process starts its window instead of by the
// dynamic loader at start-up: linked, it would bring libX11 and the X
// client libraries into every process, and the command-line roles never
// open a window. The types and constants are GLFW's own, from
// <GLFW/glfw3.h>, which is only needed at build time. See
// util/dynamic_library.h.
#pragma once

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "util/dynamic_library.h"
#include "util/result.h"

// Every GLFW function the program calls (the X11 ones are in x11_api.h).
#define VELMORA_LIBGLFW_FUNCTIONS(X)  \
    X(glfwInit)                       \
    X(glfwTerminate)                  \
    X(glfwGetError)                   \
    X(glfwDefaultWindowHints)         \
    X(glfwWindowHint)                 \
    X(glfwWindowHintString)           \
    X(glfwCreateWindow)               \
    X(glfwDestroyWindow)              \
    X(glfwShowWindow)                 \
    X(glfwWindowShouldClose)          \
    X(glfwSetWindowShouldClose)       \
    X(glfwSetWindowPos)               \
    X(glfwSetWindowSize)              \
    X(glfwSetWindowMonitor)           \
    X(glfwGetWindowSize)              \
    X(glfwGetWindowPos)               \
    X(glfwGetFramebufferSize)         \
    X(glfwGetWindowContentScale)      \
    X(glfwSetWindowIcon)              \
    X(glfwSetWindowUserPointer)       \
    X(glfwGetWindowUserPointer)       \
    X(glfwGetPrimaryMonitor)          \
    X(glfwGetMonitorWorkarea)         \
    X(glfwGetMonitorContentScale)     \
    X(glfwMakeContextCurrent)         \
    X(glfwSwapInterval)               \
    X(glfwSwapBuffers)                \
    X(glfwGetProcAddress)             \
    X(glfwPollEvents)                 \
    X(glfwWaitEvents)                 \
    X(glfwWaitEventsTimeout)          \
    X(glfwPostEmptyEvent)             \
    X(glfwSetKeyCallback)             \
    X(glfwSetMouseButtonCallback)     \
    X(glfwSetCursorPosCallback)       \
    X(glfwSetCursorEnterCallback)     \
    X(glfwSetScrollCallback)          \
    X(glfwSetWindowFocusCallback)     \
    X(glfwSetWindowRefreshCallback)   \
    X(glfwSetFramebufferSizeCallback) \
    X(glfwSetWindowPosCallback)       \
    X(glfwCreateStandardCursor)       \
    X(glfwDestroyCursor)              \
    X(glfwSetCursor)

namespace velmora::libglfw {

struct Api {
    // GLFW 3.3's ABI; Debian's libglfw3 is the X11 build.
    static constexpr const char* file = "libglfw.so.3";
    static constexpr std::string_view failure_prefix = "libglfw could not be loaded";
    VELMORA_LIBRARY_TABLE(VELMORA_LIBGLFW_FUNCTIONS)
};

// Opens the library on the first call (any thread); whether it can be used.
[[nodiscard]] inline Result<void> load() { return opened_library<Api>().status(); }
// Its functions, once load() has succeeded.
inline const Api& api() noexcept { return opened_library<Api>().api(); }

}  // namespace velmora::libglfw
