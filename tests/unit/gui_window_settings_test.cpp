// The window's settings per kind, the name it is known by, and the panel's
// place from the click that opened it.
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "gui/window/window_settings.h"
#include "home/desktop_paths.h"

namespace velmora::gui_window_settings_test {
namespace {

TEST(WindowSettings, PerKind) {
    const WindowSettings setup{.width = 640, .height = 316, .centred = true, .click = std::nullopt};
    const WindowSettings home{.width = 340, .height = 420, .centred = true, .click = std::nullopt};
    const WindowSettings panel{.width = 340,
                               .height = 420,
                               .decorated = false,
                               .taskbar = false,
                               .always_on_top = true,
                               .centred = false,
                               .click = std::nullopt};
    struct Case {
        WindowKind kind;
        std::optional<std::pair<int, int>> at;
        WindowSettings expected;
    };
    WindowSettings placed = panel;
    placed.click = Click{1000, 1000};
    const Case cases[] = {
        {WindowKind::Setup, std::nullopt, setup},
        {WindowKind::Home, std::nullopt, home},
        {WindowKind::Panel, std::nullopt, panel},  // no place, every other setting
        {WindowKind::Panel, std::pair{1000, 1000}, placed},
        // Only the panel is placed by --at.
        {WindowKind::Setup, std::pair{1000, 1000}, setup},
        {WindowKind::Home, std::pair{1000, 1000}, home},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(window_word(c.kind)) + (c.at ? " with --at" : ""));
        EXPECT_EQ(window_settings(c.kind, c.at), c.expected);
    }
}

TEST(WindowSettings, TheWindowIsKnownByTheAppMenuEntrysName) {
    EXPECT_EQ(window_app_id, app_id);
    EXPECT_EQ(window_title, "Velmora Sync");
}

TEST(WindowSettings, PanelPositionFromTheClick) {
    struct Case {
        std::int32_t x, y;
        float height;
        Point expected;
    };
    const Case cases[] = {
        {1000, 1000, 420, {684, 560}},  // right edge 24 right of the click, bottom 20 above it
        {100, 20, 420, {8, 36}},        // held 8 from the left; near the top: 16 below the click
        {10, -50, 420, {8, -34}},       // no bound above when near the top
        {316, 300, 420, {8, 8}},        // 300 down counts as low: bounded at 8
        {324, 299, 420, {8, 315}},      // just above 300: below the click
        {2000, 448, 420, {1684, 8}},
        {2000, 449, 420, {1684, 9}},
        // Above the click the bottom edge stays 20 above it at any height.
        {1000, 1000, 230, {684, 750}},
        {1000, 1000, 421, {684, 559}},
        {1270, 790, 302, {954, 468}},
        {1000, 300, 100, {684, 180}},
        {1000, 300, 280, {684, 8}},  // the bound of 8 still holds
        {1000, 300, 272, {684, 8}},
        {1000, 300, 271, {684, 9}},
        // Below the click the top edge stays put.
        {100, 20, 230, {8, 36}},
        {324, 299, 600, {8, 315}},
        // 32-bit float, left to right: 2^31 - 340 rounds to 2147483264 (a
        // multiple of 128 this far out), and adding 24 leaves it there.
        {std::numeric_limits<std::int32_t>::max(),
         std::numeric_limits<std::int32_t>::max(),
         420,
         {2147483264.0f, 2147483264.0f}},
        {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::min(), 420, {8, -2147483648.0f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " at height " << c.height);
        const Point p = panel_position(Click{c.x, c.y}, c.height);
        EXPECT_EQ(p.x, c.expected.x);
        EXPECT_EQ(p.y, c.expected.y);
    }
}

}  // namespace
}  // namespace velmora::gui_window_settings_test
