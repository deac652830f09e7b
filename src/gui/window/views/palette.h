// The window's colours: the light and dark sets that every view and widget
// draws with, the attention colour, the toolkit's stock visuals and the
// colour the window is cleared with.
#pragma once

#include <array>
#include <cstdint>

#include <imgui.h>

namespace velmora {

// 8-bit sRGB with straight alpha.
struct Colour {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;

    ImU32 u32() const { return IM_COL32(r, g, b, a); }
    friend bool operator==(const Colour&, const Colour&) = default;
};

struct Palette {
    bool dark = false;
    Colour setup_background;
    Colour window_background;
    Colour card;
    Colour line;
    Colour text;
    Colour text_secondary;
    Colour text_muted;
    Colour accent;
    Colour button;
    Colour button_hover;
    Colour info_card;
    Colour success;
    Colour attention;
    Colour attention_card;
    Colour focus_ring;
};

extern const Palette light_palette;
extern const Palette dark_palette;

inline const Palette& palette_for(bool dark) { return dark ? dark_palette : light_palette; }

// The "Stopped" colour: the set's `attention` in dark mode; a darker amber in
// light mode, where the light set's yellow would not read on white.
Colour attention_colour(const Palette& palette);

// Replaces the toolkit's colours with its stock dark or light set. UI thread.
void apply_stock_visuals(bool dark);

// One sRGB byte as a linear component (the sRGB transfer function).
float srgb_to_linear(std::uint8_t c);
// Linear RGBA of an opaque sRGB colour.
std::array<float, 4> linear_rgba(Colour colour);

}  // namespace velmora
