// What a window shows until its full views exist: the opening state before
// the first View, then a plain view of the agent's phase for each kind of
// window, built from the widgets (title, phase, the phase's primary control,
// the start-at-login row, Settings and Quit, the version footer).
#pragma once

#include <optional>

#include <imgui.h>
#include <imgui_internal.h>

#include "gui/window/frame_io.h"
#include "gui/window/widgets.h"
#include "gui/window/window_app.h"
#include "status/records.h"

namespace velmora {

// "Opening Velmora Sync…" centred in `area`; the window keeps its size.
void draw_opening_state(Ui& ui, const ImRect& area);

// The central panel's content; then the window's height follows it.
void draw_window(Ui& ui, WindowApp& app, Viewport& viewport, const ImRect& area, const std::optional<View>& view);

// The short text of a phase that the window shows, and its colour.
std::string_view phase_label(const View& view);
Colour phase_colour(const View& view, const Palette& palette);

}  // namespace velmora
