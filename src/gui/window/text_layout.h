// Laid-out text for the window's views: a text cut into word sections, with
// letter spacing in em, a slightly wider word gap below 16 points, an optional
// line height and wrapping, placed glyph by glyph over the baked fonts.
#pragma once

#include <cmath>
#include <optional>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "gui/window/fonts.h"

namespace velmora {

struct TextStyle {
    Family family = Family::Proportional;
    float size = 13;  // em size in points
    ImU32 colour = IM_COL32_WHITE;
    std::optional<float> line_height = std::nullopt;  // points; the font's height when empty
    float letter_spacing = 0;             // em, added after every glyph
    float wrap_width = INFINITY;          // points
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
    ImVec2 size;  // widest row without its trailing spaces, by all rows' height
};

// The word sections: each ends after the last space of a run of spaces that
// another character follows, so a section is a word with its spaces.
std::vector<std::string_view> text_sections(std::string_view text);

// Needs built fonts (font_for). UI thread.
LaidText layout_text(std::string_view text, const TextStyle& style);

// Paints at `top_left`, in the laid-out colour or in `colour` when given.
void paint_text(ImDrawList& draw, ImVec2 top_left, const LaidText& text, std::optional<ImU32> colour = {});

}  // namespace velmora
