// What of the window shell needs no display: the icon decoded for the window
// system, and the colour the framebuffer is cleared to.
#include <stb_image_write.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include <gtest/gtest.h>

#include "gui/window/platform/shell.h"
#include "gui/window/views/frame.h"

namespace velmora::gui_shell_test {
namespace {

// `rgba` as a PNG file would hold it, for the decoder to read back.
std::vector<unsigned char> png_of(int width, int height, const std::vector<unsigned char>& rgba) {
    std::vector<unsigned char> bytes;
    stbi_write_png_to_func(
        [](void* out, void* data, int size) {
            auto* b = static_cast<std::vector<unsigned char>*>(out);
            b->insert(b->end(), static_cast<unsigned char*>(data), static_cast<unsigned char*>(data) + size);
        },
        &bytes, width, height, 4, rgba.data(), width * 4);
    return bytes;
}

TEST(WindowIcon, DecodedToRgbaTopRowFirst) {
    // 2 × 2: red, green over blue, half-transparent white.
    const std::vector<unsigned char> rgba{255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 128};
    const WindowIcon icon = decode_window_icon(png_of(2, 2, rgba));
    EXPECT_EQ(icon.width, 2);
    EXPECT_EQ(icon.height, 2);
    EXPECT_EQ(icon.rgba, rgba);
}

TEST(WindowIcon, UndecodableGivesAnEmptyIcon) {
    auto png = png_of(2, 2, std::vector<unsigned char>(16, 200));
    std::vector<unsigned char> cut(png.begin(), png.begin() + 20);
    for (const auto& bytes : {std::vector<unsigned char>{}, std::vector<unsigned char>{'n', 'o', 'p', 'e'}, cut}) {
        const WindowIcon icon = decode_window_icon(bytes);
        EXPECT_EQ(icon.width, 0);
        EXPECT_EQ(icon.height, 0);
        EXPECT_TRUE(icon.rgba.empty());
    }
}

TEST(WindowClear, TheFramebufferIsClearedToTheBytesTheViewPaints) {
    // Where no view is drawn (what a growing window uncovers before its next
    // frame) the clear colour shows: it must be the view's own background.
    for (const bool dark : {false, true}) {
        for (const WindowKind kind : {WindowKind::Setup, WindowKind::Panel, WindowKind::Home}) {
            WindowApp app;
            app.kind = kind;
            app.dark->store(dark);
            const Colour painted = window_background(kind, dark ? dark_palette : light_palette);
            const auto stored = framebuffer_clear(window_clear_color(app));
            const int expected[4] = {painted.r, painted.g, painted.b, painted.a};
            for (int i = 0; i < 4; ++i)
                EXPECT_EQ(std::lround(stored[static_cast<std::size_t>(i)] * 255), expected[i])
                    << int(kind) << dark << i;
        }
    }
}

}  // namespace
}  // namespace velmora::gui_shell_test
