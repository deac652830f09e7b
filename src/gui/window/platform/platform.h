// Our ImGui platform layer over the opened GLFW (ImGui's own GLFW backend
// calls GLFW's functions directly, which would link it): display size and
// scale, mouse, wheel, cursor shapes, focus, and the keys the window uses.
// UI thread only; GLFW calls back into it from glfwPollEvents/WaitEvents.
#pragma once

#include <cfloat>
#include <optional>
#include <utility>

#include <imgui.h>

#include "gui/window/frame_io.h"
#include "gui/window/platform/glfw_api.h"

namespace velmora {

class Platform {
public:
    // Installs the window's input callbacks; the window's user pointer
    // becomes this object. `content_scale` turns pixels into points.
    Platform(GLFWwindow* window, float content_scale);
    ~Platform();
    Platform(const Platform&) = delete;
    Platform& operator=(const Platform&) = delete;

    // Whether any input arrived since the last call (and forgets it).
    bool take_input() { return std::exchange(input_arrived_, false); }
    // Fills io for the next frame: sizes, time step, mouse and keys. A
    // button pressed and released since the last frame shows as held for
    // this frame and released at the next, so the click is seen.
    void new_frame(ImGuiIO& io, double now_seconds);
    // Key presses counted since the last call.
    KeyPresses take_keys() { return std::exchange(keys_, KeyPresses{}); }
    // Whether the window was moved since the last call (and forgets it): a
    // move asks for no frame, as nothing in the window changes.
    bool take_moved() { return std::exchange(moved_, false); }
    // Empty until the window system has said.
    std::optional<bool> focused() const { return focused_; }
    // Sets the pointer shape ImGui asked for in the frame just drawn.
    void update_cursor(ImGuiMouseCursor cursor);

private:
    static Platform* of(GLFWwindow* window);
    static void on_key(GLFWwindow* window, int key, int scancode, int action, int mods);
    static void on_mouse_button(GLFWwindow* window, int button, int action, int mods);
    static void on_cursor_pos(GLFWwindow* window, double x, double y);
    static void on_cursor_enter(GLFWwindow* window, int entered);
    static void on_scroll(GLFWwindow* window, double x, double y);
    static void on_focus(GLFWwindow* window, int focused);
    static void on_refresh(GLFWwindow* window);
    static void on_framebuffer_size(GLFWwindow* window, int width, int height);
    static void on_window_pos(GLFWwindow* window, int x, int y);

    static constexpr int buttons = 5;
    static constexpr int keys = 512;  // ImGui's KeysDown

    GLFWwindow* window_;
    float content_scale_;
    bool input_arrived_ = true;  // the first frame is always drawn
    bool moved_ = false;
    KeyPresses keys_;
    std::optional<bool> focused_;
    ImVec2 mouse_{-FLT_MAX, -FLT_MAX};  // points; off the window
    bool button_down_[buttons] = {};
    bool button_pressed_[buttons] = {};  // pressed since the last frame
    float wheel_x_ = 0;
    float wheel_y_ = 0;
    bool key_down_[keys] = {};
    bool key_pressed_[keys] = {};
    bool shift_ = false, ctrl_ = false, alt_ = false, super_ = false;
    double last_frame_ = 0;
    ImGuiMouseCursor cursor_shown_ = ImGuiMouseCursor_Arrow;
    GLFWcursor* cursors_[ImGuiMouseCursor_COUNT] = {};
};

}  // namespace velmora
