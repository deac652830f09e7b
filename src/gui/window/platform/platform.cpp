/*
 * Connects GLFW's input events to ImGui for one window. The constructor stores `this` as the
 * window's user pointer and registers static callbacks. Each callback finds the object through
 * of(), records what happened (keys and buttons held or pressed, mouse in points, wheel sums,
 * modifiers, focus) and flags new input. new_frame then copies that record into ImGuiIO once per
 * frame and clears the per-frame press flags and wheel sums, and update_cursor follows ImGui's
 * frame. The destructor unhooks everything before the cursor shapes are freed.
 */
#include "gui/window/platform/platform.h"

namespace velmora {

namespace {

const libglfw::Api& glfw() { return libglfw::api(); }

// Counts only presses of escape, enter (main or keypad), space and tab, with tab split by the
// shift modifier; every other key is ignored.
void count_key(KeyPresses& keys, int key, int mods) {
    switch (key) {
        case GLFW_KEY_ESCAPE:
            ++keys.escape;
            break;
        case GLFW_KEY_ENTER:
        case GLFW_KEY_KP_ENTER:
            ++keys.enter;
            break;
        case GLFW_KEY_SPACE:
            ++keys.space;
            break;
        case GLFW_KEY_TAB:
            ++((mods & GLFW_MOD_SHIFT) != 0 ? keys.shift_tab : keys.tab);
            break;
        default:
            break;
    }
}

}  // namespace

Platform::Platform(GLFWwindow* window, float content_scale) : window_(window), content_scale_(content_scale) {
    const auto& g = glfw();
    g.glfwSetWindowUserPointer(window, this);
    g.glfwSetKeyCallback(window, on_key);
    g.glfwSetMouseButtonCallback(window, on_mouse_button);
    g.glfwSetCursorPosCallback(window, on_cursor_pos);
    g.glfwSetCursorEnterCallback(window, on_cursor_enter);
    g.glfwSetScrollCallback(window, on_scroll);
    g.glfwSetWindowFocusCallback(window, on_focus);
    // An exposed or damaged window needs its pixels again.
    g.glfwSetWindowRefreshCallback(window, on_refresh);
    g.glfwSetFramebufferSizeCallback(window, on_framebuffer_size);
    g.glfwSetWindowPosCallback(window, on_window_pos);
    // A shape GLFW cannot create stays null here; update_cursor falls back to the arrow, and the
    // destructor skips nulls.
    cursors_[ImGuiMouseCursor_Arrow] = g.glfwCreateStandardCursor(GLFW_ARROW_CURSOR);
    cursors_[ImGuiMouseCursor_TextInput] = g.glfwCreateStandardCursor(GLFW_IBEAM_CURSOR);
    cursors_[ImGuiMouseCursor_ResizeNS] = g.glfwCreateStandardCursor(GLFW_VRESIZE_CURSOR);
    cursors_[ImGuiMouseCursor_ResizeEW] = g.glfwCreateStandardCursor(GLFW_HRESIZE_CURSOR);
    cursors_[ImGuiMouseCursor_Hand] = g.glfwCreateStandardCursor(GLFW_HAND_CURSOR);

    ImGuiIO& io = ImGui::GetIO();
    io.BackendPlatformName = "velmora-glfw";
    io.BackendFlags |= ImGuiBackendFlags_HasMouseCursors;
    // ImGui looks up these GLFW key codes in KeysDown, which new_frame fills by GLFW code, so each
    // mapped code must stay below `keys` (512).
    io.KeyMap[ImGuiKey_Tab] = GLFW_KEY_TAB;
    io.KeyMap[ImGuiKey_LeftArrow] = GLFW_KEY_LEFT;
    io.KeyMap[ImGuiKey_RightArrow] = GLFW_KEY_RIGHT;
    io.KeyMap[ImGuiKey_UpArrow] = GLFW_KEY_UP;
    io.KeyMap[ImGuiKey_DownArrow] = GLFW_KEY_DOWN;
    io.KeyMap[ImGuiKey_PageUp] = GLFW_KEY_PAGE_UP;
    io.KeyMap[ImGuiKey_PageDown] = GLFW_KEY_PAGE_DOWN;
    io.KeyMap[ImGuiKey_Home] = GLFW_KEY_HOME;
    io.KeyMap[ImGuiKey_End] = GLFW_KEY_END;
    io.KeyMap[ImGuiKey_Space] = GLFW_KEY_SPACE;
    io.KeyMap[ImGuiKey_Enter] = GLFW_KEY_ENTER;
    io.KeyMap[ImGuiKey_Escape] = GLFW_KEY_ESCAPE;
    io.KeyMap[ImGuiKey_KeyPadEnter] = GLFW_KEY_KP_ENTER;
}

Platform::~Platform() {
    const auto& g = glfw();
    g.glfwSetKeyCallback(window_, nullptr);
    g.glfwSetMouseButtonCallback(window_, nullptr);
    g.glfwSetCursorPosCallback(window_, nullptr);
    g.glfwSetCursorEnterCallback(window_, nullptr);
    g.glfwSetScrollCallback(window_, nullptr);
    g.glfwSetWindowFocusCallback(window_, nullptr);
    g.glfwSetWindowRefreshCallback(window_, nullptr);
    g.glfwSetFramebufferSizeCallback(window_, nullptr);
    g.glfwSetWindowPosCallback(window_, nullptr);
    g.glfwSetWindowUserPointer(window_, nullptr);
    // The window goes back to the default pointer before the shapes it may be showing are
    // destroyed below.
    g.glfwSetCursor(window_, nullptr);
    for (auto* cursor : cursors_)
        if (cursor != nullptr) g.glfwDestroyCursor(cursor);
}

Platform* Platform::of(GLFWwindow* window) { return static_cast<Platform*>(glfw().glfwGetWindowUserPointer(window)); }

// The callbacks run inside glfwPollEvents/WaitEvents on the UI thread; they
// only record, and nothing in them can throw.
void Platform::on_key(GLFWwindow* window, int key, int, int action, int mods) {
    // Null once the destructor has cleared the user pointer; each callback then does nothing.
    Platform* self = of(window);
    if (self == nullptr) return;
    self->input_arrived_ = true;
    // Modifiers are taken from every key event, releases included, so letting go of shift clears
    // shift_ at once.
    self->shift_ = (mods & GLFW_MOD_SHIFT) != 0;
    self->ctrl_ = (mods & GLFW_MOD_CONTROL) != 0;
    self->alt_ = (mods & GLFW_MOD_ALT) != 0;
    self->super_ = (mods & GLFW_MOD_SUPER) != 0;
    if (action == GLFW_PRESS) count_key(self->keys_, key, mods);
    // Codes outside 0..511, such as -1 for a key GLFW cannot name, go no further; repeats change
    // neither array.
    if (key < 0 || key >= keys) return;
    if (action == GLFW_PRESS) {
        self->key_down_[key] = true;
        self->key_pressed_[key] = true;
    } else if (action == GLFW_RELEASE) {
        self->key_down_[key] = false;
    }
}

void Platform::on_mouse_button(GLFWwindow* window, int button, int action, int) {
    Platform* self = of(window);
    if (self == nullptr) return;
    self->input_arrived_ = true;
    // Buttons numbered 5 and above still mark input but are not tracked.
    if (button < 0 || button >= buttons) return;
    if (action == GLFW_PRESS) {
        self->button_down_[button] = true;
        self->button_pressed_[button] = true;
    } else if (action == GLFW_RELEASE) {
        self->button_down_[button] = false;
    }
}

void Platform::on_cursor_pos(GLFWwindow* window, double x, double y) {
    Platform* self = of(window);
    if (self == nullptr) return;
    self->input_arrived_ = true;
    // Pixels become points, matching DisplaySize: at content scale 2, a cursor at pixel (300, 120)
    // is stored as (150, 60).
    self->mouse_ = ImVec2(static_cast<float>(x) / self->content_scale_, static_cast<float>(y) / self->content_scale_);
}

void Platform::on_cursor_enter(GLFWwindow* window, int entered) {
    Platform* self = of(window);
    if (self == nullptr) return;
    self->input_arrived_ = true;
    // -FLT_MAX is ImGui's value for no mouse position; on entering, the position waits for the
    // next motion event.
    if (entered == GLFW_FALSE) self->mouse_ = ImVec2(-FLT_MAX, -FLT_MAX);
}

void Platform::on_scroll(GLFWwindow* window, double x, double y) {
    Platform* self = of(window);
    if (self == nullptr) return;
    self->input_arrived_ = true;
    self->wheel_x_ += static_cast<float>(x);
    self->wheel_y_ += static_cast<float>(y);
}

void Platform::on_focus(GLFWwindow* window, int focused) {
    Platform* self = of(window);
    if (self == nullptr) return;
    self->input_arrived_ = true;
    self->focused_ = focused == GLFW_TRUE;
    if (!*self->focused_) {
        // Keys and buttons released elsewhere never reach this window.
        for (bool& down : self->key_down_) down = false;
        for (bool& down : self->button_down_) down = false;
    }
}

void Platform::on_refresh(GLFWwindow* window) {
    Platform* self = of(window);
    if (self != nullptr) self->input_arrived_ = true;
}

// A resized window (the height following the content) draws at its new size.
void Platform::on_framebuffer_size(GLFWwindow* window, int, int) {
    Platform* self = of(window);
    if (self != nullptr) self->input_arrived_ = true;
}

// Placed by the window manager or dragged by the user: the pixels stay as
// they are, only where they are changed.
void Platform::on_window_pos(GLFWwindow* window, int, int) {
    Platform* self = of(window);
    if (self != nullptr) self->moved_ = true;
}

void Platform::new_frame(ImGuiIO& io, double now_seconds) {
    const auto& g = glfw();
    int width = 0, height = 0, fb_width = 0, fb_height = 0;
    g.glfwGetWindowSize(window_, &width, &height);
    g.glfwGetFramebufferSize(window_, &fb_width, &fb_height);
    // A window of 800x600 pixels at scale 2 is 400x300 points; an 800x600 framebuffer then gives a
    // framebuffer scale of 2.
    io.DisplaySize = ImVec2(static_cast<float>(width) / content_scale_, static_cast<float>(height) / content_scale_);
    // A zero-sized window would divide by zero, so it keeps the previous framebuffer scale.
    if (width > 0 && height > 0)
        io.DisplayFramebufferScale =
            ImVec2(static_cast<float>(fb_width) / io.DisplaySize.x, static_cast<float>(fb_height) / io.DisplaySize.y);
    // A window at rest draws nothing, so the step since the last frame can
    // be long; ImGui only needs it positive.
    io.DeltaTime =
        last_frame_ > 0 && now_seconds > last_frame_ ? static_cast<float>(now_seconds - last_frame_) : 1.0f / 60.0f;
    // The first call, with last_frame_ still 0, or a clock that has not moved on, uses 1/60 s.
    last_frame_ = now_seconds;

    io.MousePos = mouse_;
    for (int b = 0; b < buttons; ++b) {
        // A press since the last frame is shown even if already released;
        // its release then shows at the next frame.
        io.MouseDown[b] = button_down_[b] || button_pressed_[b];
        // Pressed and released between frames: down is false but pressed is true, so this frame
        // shows it held; the next frame sees both false.
        button_pressed_[b] = false;
    }
    io.MouseWheel = wheel_y_;
    io.MouseWheelH = wheel_x_;
    // The wheel values are the sums of every scroll event since the last frame, zeroed here so
    // each event counts once.
    wheel_x_ = wheel_y_ = 0;

    for (int k = 0; k < keys; ++k) {
        io.KeysDown[k] = key_down_[k] || key_pressed_[k];
        key_pressed_[k] = false;
    }
    io.KeyShift = shift_;
    io.KeyCtrl = ctrl_;
    io.KeyAlt = alt_;
    io.KeySuper = super_;
}

void Platform::update_cursor(ImGuiMouseCursor cursor) {
    // An unchanged shape is not sent to GLFW again, so a window at rest makes no cursor call per
    // frame.
    if (cursor == cursor_shown_) return;
    cursor_shown_ = cursor;
    // ImGuiMouseCursor_None (-1), values past the table and shapes never created give null here,
    // so the pointer is never hidden.
    GLFWcursor* shape = cursor >= 0 && cursor < ImGuiMouseCursor_COUNT ? cursors_[cursor] : nullptr;
    // Shapes GLFW 3.3 lacks fall back to the arrow.
    glfw().glfwSetCursor(window_, shape != nullptr ? shape : cursors_[ImGuiMouseCursor_Arrow]);
}

}  // namespace velmora
