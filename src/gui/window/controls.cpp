/*
 * Keeps keyboard focus and activation across frames. begin_controls_frame uses the last frame's
 * ids as the Tab order and picks this frame's activated id, add_control records each control as it
 * is drawn, and end_controls_frame drops a focus whose control vanished. These three calls must
 * come in that order each frame.
 */
#include "gui/window/controls.h"

#include <algorithm>
#include <utility>

namespace velmora {

namespace {

ImGuiID step_focus(const std::vector<ImGuiID>& order, ImGuiID focused, bool forward) {
    if (order.empty()) return 0;
    const auto at = std::find(order.begin(), order.end(), focused);
    // A zero or vanished focus enters at the first control going forward, or at the last going
    // back.
    if (at == order.end()) return forward ? order.front() : order.back();
    const auto index = static_cast<std::size_t>(at - order.begin());
    const std::size_t n = order.size();
    // With 3 controls, forward from index 2 gives 0, and back from 0 gives (0+3-1)%3 = 2.
    return order[forward ? (index + 1) % n : (index + n - 1) % n];
}

}  // namespace

void begin_controls_frame(Controls& controls, const KeyPresses& keys) {
    controls.previous.clear();
    for (const ControlRecord& record : controls.records) controls.previous.push_back(record.id);
    controls.records.clear();
    controls.labels.clear();
    for (int i = 0; i < keys.tab; ++i) controls.focused = step_focus(controls.previous, controls.focused, true);
    for (int i = 0; i < keys.shift_tab; ++i) controls.focused = step_focus(controls.previous, controls.focused, false);
    const bool known =
        std::find(controls.previous.begin(), controls.previous.end(), controls.focused) != controls.previous.end();
    controls.activated = (keys.enter > 0 || keys.space > 0) && known ? controls.focused : 0;
    const ImGuiID requested = std::exchange(controls.requested, 0);
    const bool requested_known =
        std::find(controls.previous.begin(), controls.previous.end(), requested) != controls.previous.end();
    // Enter or Space on a known focus wins over an outside request, which is consumed either way.
    if (controls.activated == 0 && requested != 0 && requested_known) controls.activated = requested;
}

ControlRecord& add_control(Controls& controls, ControlRecord record) {
    // Counting both lists gives records and labels one shared sequence.
    record.order = static_cast<std::uint32_t>(controls.records.size() + controls.labels.size());
    auto& list = record.role == ControlRole::Label ? controls.labels : controls.records;
    record.focused = record.role != ControlRole::Label && record.id != 0 && record.id == controls.focused;
    list.push_back(std::move(record));
    return list.back();
}

void end_controls_frame(Controls& controls) {
    const bool drawn = std::any_of(controls.records.begin(), controls.records.end(),
                                   [&](const ControlRecord& r) { return r.id == controls.focused; });
    if (!drawn) controls.focused = 0;
    controls.activated = 0;
}

}  // namespace velmora
