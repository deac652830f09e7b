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

// Sizes and places in points; the shell multiplies them by the monitor's
// content scale. No window is resizable.
struct WindowSettings {
    float width = 0;
    float height = 0;
    bool decorated = true;
    bool taskbar = true;  // also listed by pagers
    bool always_on_top = false;
    bool centred = false;           // on the primary monitor's work area
    std::optional<Point> position;  // top-left corner of the window
    friend bool operator==(const WindowSettings&, const WindowSettings&) = default;
};

// The settings of `kind`; `at` (the --at point) places only the panel.
WindowSettings window_settings(WindowKind kind, std::optional<std::pair<int, int>> at);

// The panel's top-left corner for a click at (x, y): its right edge 24
// points right of the click, and its bottom 20 points above it, or its top
// 16 points below a click near the top of the screen; never left of or above
// 8 points (but for the click near the top). In 32-bit float, as the
// tray's point arrives.
Point panel_position(std::int32_t x, std::int32_t y);

}  // namespace velmora
