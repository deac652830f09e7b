// What the panel and home windows show: the header with the mark, the status
// pill and the computer's name; then a confirm dialog, or the status card
// followed by the agents on this computer or the settings list; the phase's
// control with the Settings/Back and Quit links; and the version footer with
// the update control.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "gui/window/views/widgets.h"
#include "gui/window/window_app.h"
#include "status/records.h"

namespace velmora {

// The compact view from the top-left corner of `area`; returns its height
// (the footer's bottom). Changes `settings_open` and `dialog` of `app` as the
// user moves between the views. UI thread.
float draw_compact_view(Ui& ui, WindowApp& app, const ImRect& area, const View& view);

// The rule, the Version line and the update control from `y`, between
// `left_x` and `right_x`; returns the footer's bottom measured from the top
// of `area`.
float version_footer(Ui& ui, WindowApp& app, const ImRect& area, const View& view, float y, float left_x,
                     float right_x);

// From `next` on, the first agent that is working (a copy), with `next` moved
// past it; none, with `next` at the end, when no other agent works.
std::optional<Agent> first_working_agent(const std::vector<Agent>& agents, std::size_t& next);

// The status pill's label and colour for a phase.
struct Pill {
    std::string_view label;
    Colour colour;
};
Pill status_pill(const View& view, const Palette& palette);

}  // namespace velmora
