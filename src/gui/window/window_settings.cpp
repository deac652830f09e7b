#include "gui/window/window_settings.h"

#include <algorithm>

namespace velmora {

namespace {
constexpr float panel_width = 340;
constexpr float panel_height = 420;
}  // namespace

WindowSettings window_settings(WindowKind kind, std::optional<std::pair<int, int>> at) {
    WindowSettings settings;
    settings.width = panel_width;
    settings.height = panel_height;
    switch (kind) {
        case WindowKind::Setup:
            settings.width = 640;
            settings.height = 316;
            settings.centred = true;
            break;
        case WindowKind::Panel:
            settings.decorated = false;
            settings.taskbar = false;
            settings.always_on_top = true;
            if (at) settings.click = Click{at->first, at->second};
            break;
        case WindowKind::Home:
            settings.centred = true;
            break;
    }
    return settings;
}

Point panel_position(Click click, float height) {
    const auto fx = static_cast<float>(click.x);
    const auto fy = static_cast<float>(click.y);
    const float left = std::max(fx - panel_width + 24.0f, 8.0f);
    // Above the click the bottom edge is what stays put: the panel grows or
    // shrinks upwards, so it stays next to a tray at the bottom of the screen.
    const float top = fy >= 300.0f ? std::max(fy - (height + 20.0f), 8.0f) : fy + 16.0f;
    return {left, top};
}

}  // namespace velmora
