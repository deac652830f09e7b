// What the setup window shows: the opening state every window shows until
// the first View arrives, and the setup view with its steps, progress, the
// phase's control and the start-at-login row on the left and the picture
// column with the agents found on the right.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include "gui/window/frame_io.h"
#include "gui/window/views/widgets.h"
#include "gui/window/window_app.h"
#include "status/records.h"

namespace velmora {

// "Opening Velmora Sync…" centred in `area`; the window keeps its size.
void draw_opening_state(Ui& ui, const ImRect& area);

// The setup window's content from the top-left corner of `area`; returns its
// height, never below the window's minimum of 316. Done closes the window
// through `viewport`; the other controls go to the agent. UI thread.
float draw_setup_view(Ui& ui, WindowApp& app, Viewport& viewport, const ImRect& area, const View& view);

// The right column's picture and its place in texture coordinates: the part
// of an image of `image_w` x `image_h` pixels that covers a `panel_w` x
// `panel_h` rectangle when scaled to cover it, centred.
struct CoverCrop {
    ImVec2 uv_min;
    ImVec2 uv_max;
};
CoverCrop cover_crop(float image_w, float image_h, float panel_w, float panel_h);

}  // namespace velmora
