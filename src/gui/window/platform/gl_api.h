// The OpenGL calls the shell makes itself (clearing, textures, reading the
// window back), looked up through GLFW once a context is current: libGL is
// opened by GLFW, never by the dynamic loader. ImGui's OpenGL3 renderer looks
// up its own. The types are those of <GL/gl.h>, only needed at build time.
#pragma once

#include <GL/gl.h>

#include <string>

#include "gui/window/platform/glfw_api.h"
#include "util/result.h"

// Every OpenGL function the shell calls.
#define VELMORA_GL_FUNCTIONS(X) \
    X(glViewport)               \
    X(glClearColor)             \
    X(glClear)                  \
    X(glReadBuffer)             \
    X(glReadPixels)             \
    X(glPixelStorei)            \
    X(glGenTextures)            \
    X(glDeleteTextures)         \
    X(glBindTexture)            \
    X(glTexParameteri)          \
    X(glTexImage2D)             \
    X(glGetIntegerv)            \
    X(glGetError)               \
    X(glFinish)

namespace velmora {

struct GlApi {
    VELMORA_LIBRARY_TABLE(VELMORA_GL_FUNCTIONS)
};

// The table for the context current on this thread; fails naming the
// functions the driver lacks.
[[nodiscard]] inline Result<GlApi> load_gl() {
    GlApi gl;
    std::string missing;
    gl.find_all([&](const char* name) -> void* {
        auto found = libglfw::api().glfwGetProcAddress(name);
        if (found == nullptr) missing += (missing.empty() ? " " : ", ") + std::string(name);
        return reinterpret_cast<void*>(found);
    });
    if (!missing.empty()) return fail("OpenGL lacks" + missing);
    return gl;
}

}  // namespace velmora
