// Laid-out text for the window's views: a text cut into word sections, with
// letter spacing in em, a slightly wider word gap below 16 points, an optional
// line height and wrapping, placed glyph by glyph over the baked fonts; a
// row with right-to-left text is put in visual order once the text is
// wrapped, its Arabic letters joined (bidi.h). Only
// what can show in a text's place is laid out, and a window keeps its laid-out
// texts from frame to frame, so a text costs a layout when it changes, not at
// every frame, whatever its length.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "gui/window/text_layouts.h"
#include "gui/window/views/fonts.h"

namespace velmora {

// The most of a text a window can show: as tall as a tall screen at scale 1
// and as wide as the widest window. Rows below and glyphs right of it are
// not laid out, which also keeps a frame's glyphs within what one draw list
// can index (16-bit indices) whatever the View holds.
inline constexpr float tallest_place = 1440;
inline constexpr float widest_place = 640;

struct TextStyle {
    Family family = Family::Proportional;
    float size = 13;  // em size in points
    ImU32 colour = IM_COL32_WHITE;
    std::optional<float> line_height = std::nullopt;  // points; the font's height when empty
    float letter_spacing = 0;                         // em, added after every glyph
    float wrap_width = INFINITY;                      // points
    float max_height = tallest_place;                 // points: rows below it are left out; 0: one row
};

struct PlacedGlyph {
    ImVec2 pos;  // top-left of the glyph's cell, relative to the text's top-left
    ImWchar c = 0;
};

struct LaidText {
    const ImFont* font = nullptr;
    float font_px = 0;  // the toolkit's size (ascent to descent) for the em size
    ImU32 colour = 0;
    std::vector<PlacedGlyph> glyphs;
    int rows = 1;
    ImVec2 size;       // widest row without its trailing spaces, by all rows' height
    bool cut = false;  // part of the text was left out: it does not fit its place
};

// The word sections: each ends after the last space of a run of spaces that
// another character follows, so a section is a word with its spaces.
std::vector<std::string_view> text_sections(std::string_view text);

// The start of `text` that can show in the style's place: no more characters
// than its rows could hold if every glyph were 0.15 em wide, ended on a
// character boundary. Any text that fits its place comes back whole.
// Needs built fonts only for the font's height; without them, the text.
std::string_view shown_part(std::string_view text, const TextStyle& style);

// Lays out shown_part(text), without the rows below the place. Needs built
// fonts (font_for). UI thread.
LaidText layout_text(std::string_view text, const TextStyle& style);

// Paints at `top_left`, in the laid-out colour or in `colour` when given;
// returns the glyphs painted.
std::size_t paint_text(ImDrawList& draw, ImVec2 top_left, const LaidText& text, std::optional<ImU32> colour = {});

// One laid-out text that TextLayouts keeps.
struct TextLayouts::Entry {
    std::string text;   // the shown part only
    bool whole = true;  // the shown part was the whole text
    TextStyle style;
    const ImFont* font = nullptr;
    int font_glyphs = 0;  // the font's glyph count: glyphs added to it lay it out anew
    LaidText laid;
    bool drawn = true;  // this frame
};

}  // namespace velmora
