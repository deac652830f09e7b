#include "gui/window/window_settings.h"

#include <algorithm>

namespace velmora {

namespace {
constexpr float panel_width = 340;
constexpr float panel_height = 420;
}  // namespace

WindowSettings window_settings(WindowKind kind, std::optional<std::pair<int, int>> at) {
    switch (kind) {
        case WindowKind::Setup:
            return {.width = 640, .height = 316, .centred = true};
        case WindowKind::Panel: {
            WindowSettings panel{.width = panel_width, .height = panel_height, .decorated = false, .taskbar = false,
                                 .always_on_top = true};
            if (at) panel.position = panel_position(at->first, at->second);
            return panel;
        }
        case WindowKind::Home:
            break;
    }
    return {.width = panel_width, .height = panel_height, .centred = true};
}

Point panel_position(std::int32_t x, std::int32_t y) {
    const auto fx = static_cast<float>(x);
    const auto fy = static_cast<float>(y);
    const float left = std::max(fx - panel_width + 24.0f, 8.0f);
    const float top = fy >= 300.0f ? std::max(fy - 440.0f, 8.0f) : fy + 16.0f;
    return {left, top};
}

}  // namespace velmora
