/*
 * Turns the frame's control and label records into a Snapshot of accessible nodes, and answers the
 * questions asked of one: state sets packed as two 32-bit words, object paths, pixel extents and
 * the changes between two snapshots. build_snapshot merges records by draw order, drops zero and
 * repeated ids, and lets node_for pick each node's role and states. Extents scale point
 * coordinates by the snapshot's scale and round them to whole pixels. changes_between matches
 * children by path, so a control keeps its identity across snapshots only while its id stays the
 * same.
 */
#include "gui/window/a11y/a11y_tree.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

namespace velmora::a11y {

namespace {

// Labels get a fixed state set, enabled and sensitive whatever the record says; buttons and check
// boxes become clickable and build their states from the record's enabled, focused and checked
// flags.
Node node_for(const ControlRecord& record) {
    Node node;
    node.path = control_path(record.id);
    node.id = record.id;
    node.name = record.label;
    node.enabled = record.enabled;
    node.min_x = record.min.x;
    node.min_y = record.min.y;
    node.max_x = record.max.x;
    node.max_y = record.max.y;
    switch (record.role) {
        case ControlRole::Label:
            node.role = role_label;
            node.states = pack_states({state_enabled, state_sensitive, state_showing, state_visible});
            break;
        case ControlRole::Button:
        case ControlRole::CheckBox: {
            const bool box = record.role == ControlRole::CheckBox;
            node.role = box ? role_check_box : role_push_button;
            node.clickable = true;
            StateSet set = pack_states({state_focusable, state_showing, state_visible});
            // Sets a bit the way pack_states does: state 41 (checkable) lands in word 1 at bit 9.
            auto add = [&](int state, bool on) {
                if (on) set[static_cast<std::size_t>(state / 32)] |= 1u << (state % 32);
            };
            add(state_enabled, record.enabled);
            add(state_sensitive, record.enabled);
            add(state_focused, record.focused);
            add(state_checkable, box);
            add(state_checked, box && record.checked);
            node.states = set;
            break;
        }
    }
    return node;
}

// Rounds half away from zero: 12.5 becomes 13 and -12.5 becomes -13.
std::int32_t whole(float pixels) { return static_cast<std::int32_t>(std::lround(pixels)); }

}  // namespace

// Bit n goes into word n/32 at bit n%32, low word first; numbers outside 0..63 are skipped and
// repeats are harmless. Example: {8, 30} gives word 0 = 0x40000100 and word 1 = 0.
StateSet pack_states(std::initializer_list<int> states) {
    StateSet set{};
    for (const int state : states)
        if (state >= 0 && state < 64) set[static_cast<std::size_t>(state / 32)] |= 1u << (state % 32);
    return set;
}

// A number outside 0..63 reads as unset rather than indexing past the two words.
bool has_state(const StateSet& set, int state) {
    if (state < 0 || state >= 64) return false;
    return (set[static_cast<std::size_t>(state / 32)] >> (state % 32) & 1u) != 0;
}

// The id becomes eight lowercase hex digits: id 0x1a2b gives object_prefix followed by
// "/c00001a2b".
std::string control_path(ImGuiID id) { return fmt::format("{}/c{:08x}", object_prefix, id); }

// A scale that is zero, negative, NaN or infinite is replaced by 1.
Snapshot build_snapshot(std::string_view title, const Controls& controls, bool window_focused, int window_x,
                        int window_y, float width, float height, float scale) {
    Snapshot snapshot{.title = std::string(title),
                      .children = {},
                      .window_focused = window_focused,
                      .window_x = window_x,
                      .window_y = window_y,
                      .width = width,
                      .height = height,
                      .scale = scale > 0 && std::isfinite(scale) ? scale : 1};
    std::vector<const ControlRecord*> all;
    for (const ControlRecord& r : controls.records) all.push_back(&r);
    for (const ControlRecord& r : controls.labels) all.push_back(&r);
    // stable_sort keeps records of equal order in list order, controls before labels, so on an id
    // clash the control is the one kept below.
    std::stable_sort(all.begin(), all.end(),
                     [](const ControlRecord* a, const ControlRecord* b) { return a->order < b->order; });
    std::set<ImGuiID> taken;
    for (const ControlRecord* r : all) {
        // Id 0 is skipped. Of several records with one id, only the first in draw order is kept,
        // so every path in children is unique, which find_child's first-match search relies on.
        if (r->id == 0 || !taken.insert(r->id).second) continue;
        snapshot.children.push_back(node_for(*r));
    }
    return snapshot;
}

StateSet frame_states(const Snapshot& snapshot) {
    StateSet set = pack_states({state_enabled, state_sensitive, state_showing, state_visible});
    // state_active is below 32, so its bit lives in word 0.
    if (snapshot.window_focused) set[0] |= 1u << state_active;
    return set;
}

// A linear search. The index returned is the child's position in children, which is also the index
// clients are given.
Found find_child(const Snapshot& snapshot, std::string_view path) {
    for (std::size_t i = 0; i < snapshot.children.size(); ++i)
        if (snapshot.children[i].path == path) return Found{&snapshot.children[i], static_cast<int>(i)};
    return {};
}

// Each edge is scaled and then rounded, and the width is the difference of the rounded edges. For
// example, min_x 10.3 and max_x 20.3 at scale 1.5 give left 15, right 30 and width 15.
Extents child_extents(const Snapshot& snapshot, const Node& node, std::uint32_t coord_type) {
    const float s = snapshot.scale;
    const std::int32_t left = whole(node.min_x * s);
    const std::int32_t top = whole(node.min_y * s);
    Extents e{.x = left, .y = top, .width = whole(node.max_x * s) - left, .height = whole(node.max_y * s) - top};
    if (coord_type == coord_screen) {
        e.x += snapshot.window_x;
        e.y += snapshot.window_y;
    }
    return e;
}

Extents frame_extents(const Snapshot& snapshot, std::uint32_t coord_type) {
    Extents e{.x = 0,
              .y = 0,
              .width = whole(snapshot.width * snapshot.scale),
              .height = whole(snapshot.height * snapshot.scale)};
    // The frame's parent is the application, which has no place of its own:
    // parent coordinates are the screen's.
    if (coord_type != coord_window) {
        e.x = snapshot.window_x;
        e.y = snapshot.window_y;
    }
    return e;
}

// The rectangle is half-open: the right and bottom edges lie outside, so a zero-width rectangle
// contains no point.
bool contains(const Extents& e, std::int32_t x, std::int32_t y) {
    return x >= e.x && y >= e.y && x < e.x + e.width && y < e.y + e.height;
}

// Removals are walked from the last index down, so a client that applies them in order finds each
// later index still valid. Additions carry indices in the new snapshot, in ascending order.
std::vector<Change> changes_between(const Snapshot& before, const Snapshot& after) {
    std::vector<Change> changes;
    for (std::size_t i = before.children.size(); i-- > 0;) {
        if (!find_child(after, before.children[i].path).node)
            changes.push_back({Change::Kind::ChildRemoved, before.children[i].path, static_cast<int>(i), false});
    }
    for (std::size_t i = 0; i < after.children.size(); ++i) {
        if (!find_child(before, after.children[i].path).node)
            changes.push_back({Change::Kind::ChildAdded, after.children[i].path, static_cast<int>(i), false});
    }
    for (std::size_t i = 0; i < after.children.size(); ++i) {
        const Node& now = after.children[i];
        const Node* then = find_child(before, now.path).node;
        if (!then) continue;
        const int index = static_cast<int>(i);
        // Only controls present in both snapshots are compared, and only their checked and focused
        // bits. Name, role and other state changes raise nothing.
        if (has_state(then->states, state_checked) != has_state(now.states, state_checked))
            changes.push_back({Change::Kind::Checked, now.path, index, has_state(now.states, state_checked)});
        if (has_state(then->states, state_focused) != has_state(now.states, state_focused))
            changes.push_back({Change::Kind::Focused, now.path, index, has_state(now.states, state_focused)});
    }
    // A control that arrives focused (the focus moved onto a new control)
    // is told as well.
    for (std::size_t i = 0; i < after.children.size(); ++i) {
        const Node& now = after.children[i];
        if (!find_child(before, now.path).node && has_state(now.states, state_focused))
            changes.push_back({Change::Kind::Focused, now.path, static_cast<int>(i), true});
    }
    return changes;
}

}  // namespace velmora::a11y
