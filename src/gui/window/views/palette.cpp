/*
 * Defines the light and dark palettes from packed 0xRRGGBB literals through hex, and converts
 * 8-bit sRGB channels to linear floats. palette_for picks one of the two constants. linear_rgba
 * runs the three colour channels through srgb_to_linear and only scales alpha.
 */
#include "gui/window/views/palette.h"

#include <cmath>

namespace velmora {

namespace {

// Takes the three low bytes as red, green and blue, and each cast keeps only the low byte of its
// shifted value: 0x2f5bea gives 0x2f, 0x5b, 0xea. Alpha is always opaque.
constexpr Colour hex(std::uint32_t rgb) {
    return Colour{static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8),
                  static_cast<std::uint8_t>(rgb), 255};
}

}  // namespace

const Palette light_palette{
    .dark = false,
    .setup_background = hex(0xffffff),
    .window_background = hex(0xffffff),
    .card = hex(0xf6f5f2),
    .line = hex(0xe7e4de),
    .text = hex(0x17141c),
    .text_secondary = hex(0x4a4652),
    .text_muted = hex(0x6f6a78),
    .accent = hex(0x2f5bea),
    .button = hex(0x2f5bea),
    .button_hover = hex(0x1c3fbf),
    .info_card = hex(0xe9eefe),
    .success = hex(0x14634a),
    .attention = hex(0xffc83d),
    .attention_card = hex(0xfff3cf),
    .focus_ring = hex(0x2f5bea),
};

const Palette dark_palette{
    .dark = true,
    .setup_background = hex(0x121016),
    .window_background = hex(0x1b1820),
    .card = hex(0x232029),
    .line = hex(0x34303c),
    .text = hex(0xf6f3ee),
    .text_secondary = hex(0xc9c4d1),
    .text_muted = hex(0x928c9c),
    .accent = hex(0x5b7dff),
    .button = hex(0x2f5bea),
    .button_hover = hex(0x4a70f0),
    .info_card = hex(0x1c2550),
    .success = hex(0x3fbf8f),
    .attention = hex(0xffc83d),
    .attention_card = hex(0x3a2f12),
    .focus_ring = hex(0x9db8ff),
};

Colour attention_colour(const Palette& palette) { return palette.dark ? palette.attention : hex(0xb58300); }

void apply_stock_visuals(bool dark) {
    if (dark)
        ImGui::StyleColorsDark();
    else
        ImGui::StyleColorsLight();
}

float srgb_to_linear(std::uint8_t c) {
    // Bytes below 11 use the straight segment, so 10 gives 10 / 3294.6, about 0.003. Above it the
    // power curve maps 255 to exactly 1.
    if (c < 11) return static_cast<float>(c) / 3294.6f;
    return std::pow((static_cast<float>(c) + 14.025f) / 269.025f, 2.4f);
}

// Alpha is already linear, so it is only divided by 255.
std::array<float, 4> linear_rgba(Colour colour) {
    return {srgb_to_linear(colour.r), srgb_to_linear(colour.g), srgb_to_linear(colour.b),
            static_cast<float>(colour.a) / 255.0f};
}

}  // namespace velmora
