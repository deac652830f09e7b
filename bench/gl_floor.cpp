// The least any window drawn with OpenGL through GLFW can do before a user
// sees it: start GLFW, make a window with the same 3.0 context the shell
// asks for, show it and clear each frame to a light background, until it is
// ended. bench/window_start.py times it beside the home window and a GTK3
// window: what no renderer on top can win back.
#include <GLFW/glfw3.h>

#include <csignal>
#include <cstdio>

namespace {
volatile std::sig_atomic_t ended = 0;
void end(int) { ended = 1; }
}  // namespace

int main() {
    std::signal(SIGTERM, end);
    if (!glfwInit()) return std::fputs("gl_floor: GLFW could not start\n", stderr), 1;
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
    GLFWwindow* window = glfwCreateWindow(360, 420, "floor", nullptr, nullptr);
    if (!window) return std::fputs("gl_floor: no window or context\n", stderr), 1;
    glfwMakeContextCurrent(window);
    glClearColor(0.95f, 0.95f, 0.96f, 1.0f);
    glfwShowWindow(window);
    while (!ended && !glfwWindowShouldClose(window)) {
        glClear(GL_COLOR_BUFFER_BIT);
        glfwSwapBuffers(window);
        glfwWaitEventsTimeout(0.1);
    }
    glfwDestroyWindow(window);
    glfwTerminate();
}
