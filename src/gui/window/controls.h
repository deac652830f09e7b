// The window's controls of one frame and its keyboard focus. The toolkit's
// own keyboard navigation loses a press and release that arrive together,
// so focus is kept here: Tab and Shift+Tab move it through the controls in
// the order they were drawn, Enter and Space activate the focused one. The
// per-frame records (role, label, state, rectangle) are also what assistive
// technology is told about the window.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <imgui.h>

#include "gui/window/frame_io.h"

namespace velmora {

// A Label is a text read to the user; it never takes focus or a click.
enum class ControlRole : std::uint8_t { Button, CheckBox, Label };

struct ControlRecord {
    ImGuiID id = 0;
    ControlRole role = ControlRole::Button;
    std::string label;
    bool enabled = true;
    bool checked = false;  // check boxes only
    bool focused = false;
    ImVec2 min = ImVec2(0, 0);  // points, window coordinates
    ImVec2 max = ImVec2(0, 0);
    std::uint32_t order = 0;  // place among this frame's records and labels
};

// UI thread only.
struct Controls {
    std::vector<ControlRecord> records;  // this frame's, in draw order
    std::vector<ControlRecord> labels;   // this frame's texts, in draw order
    std::vector<ImGuiID> previous;       // the last frame's ids, in draw order
    ImGuiID focused = 0;                 // 0: no control has keyboard focus
    ImGuiID activated = 0;               // Enter or Space on it this frame
    // A click asked for from outside the window (assistive technology),
    // taken like Enter on that control in the next frame that draws it.
    ImGuiID requested = 0;
};

// Before drawing: moves focus by this frame's Tab presses over the last
// frame's controls, then takes Enter/Space as activating the focused one, or
// else the requested control when it was drawn last frame.
void begin_controls_frame(Controls& controls, const KeyPresses& keys);
// Adds one control's record (a Label goes to `labels`); returns it so the
// caller can fill its state.
ControlRecord& add_control(Controls& controls, ControlRecord record);
// After drawing: forgets a focus whose control was not drawn this frame.
void end_controls_frame(Controls& controls);

}  // namespace velmora
