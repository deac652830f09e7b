// The window shell: one GLFW window with an OpenGL 3 context, ImGui with its
// OpenGL3 renderer over our platform layer, and a loop that draws a frame
// only when something changed. Runs on the thread that calls run_shell (the
// UI thread), which owns everything here but the repaint requests.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "gui/window/frame_io.h"
#include "gui/window/window_settings.h"
#include "util/result.h"

namespace velmora {

// 8-bit RGBA, top row first; 0 × 0 for none.
struct WindowIcon {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

// A PNG or JPEG decoded for the window system; a picture that cannot be
// decoded gives an empty icon.
WindowIcon decode_window_icon(std::span<const unsigned char> image);

// The 8-bit sRGB value of a linear channel.
std::uint8_t srgb_byte(float linear);
// A linear clear colour as the window's framebuffer stores it. ImGui writes
// its sRGB colours unconverted, so the clear colour is encoded the same way;
// written as it is, a dark background would clear to near black wherever no
// view is drawn over it (the part a growing window uncovers).
std::array<float, 4> framebuffer_clear(const std::array<float, 4>& linear);

struct ShellWindow {
    std::string title;
    std::string app_id;  // X11 WM_CLASS, instance and class
    WindowSettings settings;
    WindowIcon icon;
};

// What the app is built with, once GLFW has started and the ImGui context
// exists (before the window and its OpenGL context may).
struct ShellContext {
    RepaintRequest repaint;   // thread-safe; harmless once the window is gone
    float content_scale = 1;  // pixels per point
    // Where the app registers and bakes its fonts: an ImGuiIO apart from
    // the context's, whose atlas (Fonts), default font, global scale and
    // user data the context takes over once the app is built. It lives as
    // long as the shell.
    ImGuiIO* font_io = nullptr;
};

// The app the shell draws: called once per frame on the UI thread, between
// ImGui::NewFrame and ImGui::Render.
class ShellApp {
public:
    virtual ~ShellApp() = default;
    virtual void update(const FrameInput& input, Viewport& viewport) = 0;
    // Called before each frame, outside it, on the UI thread: the one place
    // where the font atlas may change. True when it was baked again, so that
    // the shell uploads its texture again.
    virtual bool before_frame() { return false; }
    // Whether the window may show what it draws now: false while what it
    // first shows is still to come (the first View), so that the window
    // first appears with it, at its size and in its place. The shell asks
    // again at each repaint request, and shows the window after a few
    // seconds whatever the answer.
    virtual bool ready_to_show() const { return true; }
    // Linear RGBA that fills the window before painting.
    virtual std::array<float, 4> clear_color() const = 0;
    // Called on the UI thread, outside any frame, when the window system
    // has moved the window: its inner top-left corner on the screen, in
    // pixels. No frame is drawn for a move.
    virtual void window_moved(int /*x*/, int /*y*/) {}
    // What a dev build's frame log says of the frame just drawn, besides its
    // number and keys (empty: nothing).
    virtual std::string frame_note() const { return {}; }
};

// Builds the app on a thread of its own while the shell makes the window and
// its drawing context and starts the renderer: it may register fonts through
// `font_io`, but must not touch the context's ImGuiIO, the window or OpenGL.
using CreateApp = std::function<Result<std::unique_ptr<ShellApp>>(const ShellContext&)>;

// Opens the window, builds the app and runs until the window closes. Fails
// before the window shows when GLFW cannot be loaded or started (no display),
// no OpenGL 3 context can be made, or the app cannot be built.
[[nodiscard]] Result<void> run_shell(const ShellWindow& window, const CreateApp& create);

}  // namespace velmora
