// The drawing pieces of the window's views. Every widget takes explicit
// coordinates in points from the window's top-left corner, draws through the
// toolkit's draw list with colours of the Palette, records itself as a
// control of the frame when it can be clicked, and returns what its caller
// needs. Called inside the central panel, on the UI thread only.
#pragma once

#include <cstdint>
#include <string_view>

#include <imgui.h>
#include <imgui_internal.h>

#include "gui/window/controls.h"
#include "gui/window/frame_io.h"
#include "gui/window/views/palette.h"
#include "gui/window/views/text_layout.h"
#include "gui/window/window_app.h"

namespace velmora {

// What every widget draws with during one frame.
struct Ui {
    ImDrawList& draw;
    const Palette& palette;
    Controls& controls;
    TextLayouts& texts;  // the window's, kept between frames
};

struct Interaction {
    bool clicked = false;  // a primary click, or Enter/Space with keyboard focus
    bool hovered = false;
    bool focused = false;  // keyboard focus
};

// Where a stroke lies relative to the edge of the shape it outlines.
enum class StrokeSide : std::uint8_t { Outside, Inside };
void stroke_rect(ImDrawList& draw, ImVec2 min, ImVec2 max, float radius, float width, ImU32 colour, StrokeSide side);

// A clickable, focusable button-like area under an id from `id` in the
// current id scope; shows the pointing hand and the focus outline.
Interaction interact_button(Ui& ui, const ImRect& rect, std::string_view id, std::string_view label, float radius);

// Records a text the user needs to hear as a label of this frame, under an id
// from `id` in the current id scope; an empty text records nothing. The text
// is copied: give what shows (shown_part), not a text of any length.
void record_label(Ui& ui, const ImRect& rect, std::string_view id, std::string_view text);
// Paints `text` at (x, y) unless it is empty; returns the laid-out height,
// one row's height for an empty text.
float paint_at(Ui& ui, float x, float y, std::string_view text, const TextStyle& style);
// paint_at, and the shown part of the text recorded as a label that
// assistive technology reads.
float paint_spoken(Ui& ui, std::string_view id, float x, float y, std::string_view text, const TextStyle& style);

enum class Align : std::uint8_t { Left, Centre, Right };

struct LinkResult {
    bool clicked = false;
    ImRect rect;  // the text's own rectangle
};

// `y` is the text's top, or its vertical centre when `y_is_centre`.
LinkResult text_link(Ui& ui, Align align, bool y_is_centre, std::string_view text, ImU32 colour, float x, float y,
                     float size);

// True only when enabled and clicked.
bool primary_button(Ui& ui, const ImRect& rect, std::string_view label, bool enabled, float radius);

void paint_image_tinted(Ui& ui, const Texture& texture, const ImRect& rect, ImU32 tint, float radius);

// The character a letter badge shows: the name's first character, "?" when
// the name is empty.
std::string_view badge_letter(std::string_view name);

void draw_agent_icon(Ui& ui, const std::map<std::string, AgentTexture, std::less<>>& agents, std::string_view id,
                     std::string_view name, const ImRect& rect, bool on_light_card);

// A copy of `agent` with its id and name cut to what `style`'s place shows.
Agent shown_agent(const Agent& agent, const TextStyle& style);

inline constexpr std::string_view start_at_login_label = "Start when I log in";

// The check box with its label; the caller sends the opposite value on a click.
bool start_at_login_row(Ui& ui, bool on, float x, float y);

enum class StepState : std::uint8_t { Done, Pending, Attention };

// The style of a step's text in a row `width` wide.
TextStyle step_text_style(const Palette& palette, float width);

// Returns the y below the row.
float setup_step_row(Ui& ui, float x, float y, StepState state, std::string_view text, float width);

}  // namespace velmora
