// What each kind of window looks like to the window system: its inner size,
// decorations, taskbar entry, stacking and place. Pure computations.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "gui/window/window_kind.h"

namespace velmora {

inline constexpr std::string_view window_title = "Velmora Sync";
// X11 WM_CLASS (instance and class): the name of the app-menu entry, so the
// desktop matches the window with it.
inline constexpr std::string_view window_app_id = "org.velmora.Sync";

struct Point {
    float x = 0;
    float y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

// A click on the screen, in points.
struct Click {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const Click&, const Click&) = default;
};

// Sizes and places in points; the shell multiplies them by the monitor's
// content scale. No window is resizable. `height` is only where the window
// starts: its height then follows the content.
struct WindowSettings {
    float width = 0;
    float height = 0;
    bool decorated = true;
    bool taskbar = true;  // also listed by pagers
    bool always_on_top = false;
    // On the primary monitor's work area, at the height the window is first
    // shown with; it stays there when its height changes later.
    bool centred = false;
    // The click the window is placed against (panel_position), at whatever
    // height it takes.
    std::optional<Click> click;
    friend bool operator==(const WindowSettings&, const WindowSettings&) = default;
};

// The settings of `kind`; `at` (the --at point) places only the panel.
WindowSettings window_settings(WindowKind kind, std::optional<std::pair<int, int>> at);

// The top-left corner of a panel `height` points tall for a click at (x, y):
// its right edge 24 points right of the click, and its bottom edge 20 points
// above it, or its top edge 16 points below a click near the top of the
// screen; never left of or above 8 points (but for the click near the top).
// In 32-bit float, as the tray's point arrives.
Point panel_position(Click click, float height);

}  // namespace velmora
