// What the window shell and the per-frame code of a window process say to
// each other: the input of one frame, and the requests the frame may make of
// the window (close, resize, screenshot, a later repaint, textures).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <imgui.h>

#include "gui/image_codec.h"

namespace velmora {

// Thread-safe: asks the UI thread for a new frame as soon as it can.
using RepaintRequest = std::function<void()>;

// The window's pixels, top row first, 8-bit RGBA with alpha.
using Screenshot = RgbaImage;

// Key presses since the previous frame, counted by the shell's own key
// callback: a press and its release that arrive together still count once.
struct KeyPresses {
    int escape = 0;
    int enter = 0;  // Return or keypad Enter
    int space = 0;
    int tab = 0;
    int shift_tab = 0;
};

struct FrameInput {
    std::optional<bool> focused;  // empty when the window system has not said
    KeyPresses keys;
    std::optional<Screenshot> screenshot;  // the result of request_screenshot()
    // Where the window's inner top-left corner is on the screen, in pixels,
    // and pixels per point: for the extents told to assistive technology.
    int window_x = 0;
    int window_y = 0;
    float content_scale = 1;
};

// A texture uploaded to the renderer, with its size in pixels.
struct Texture {
    ImTextureID id = nullptr;
    int width = 0;
    int height = 0;
};

// The requests a frame makes of its window; valid during that frame only.
class Viewport {
public:
    virtual ~Viewport() = default;
    virtual void close() = 0;
    // Inner size in points.
    virtual void set_inner_size(float width, float height) = 0;
    // The next frame's input carries the window's pixels.
    virtual void request_screenshot() = 0;
    virtual void request_repaint_after(std::chrono::milliseconds delay) = 0;
    // Straight-alpha RGBA, linear filtering both ways, edges clamped, no
    // mipmaps. Empty when the renderer refused it.
    [[nodiscard]] virtual std::optional<Texture> upload_texture(int width, int height, const std::uint8_t* rgba) = 0;
};

}  // namespace velmora
