// What a screen reader is told about a window: a snapshot of the frame's
// controls and texts as accessible objects (application, its frame, one
// object per control), with the role and state numbers of the desktop's
// accessibility protocol, their object paths and extents, and what changed
// between two snapshots. Plain data: built on the UI thread, read by the
// accessibility bus thread.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/window/controls.h"

namespace velmora::a11y {

// Roles, as the accessibility registry and its clients number them.
inline constexpr std::uint32_t role_check_box = 7;
inline constexpr std::uint32_t role_frame = 23;
inline constexpr std::uint32_t role_label = 29;
inline constexpr std::uint32_t role_push_button = 43;
inline constexpr std::uint32_t role_application = 75;

// State numbers: bit n of a 64-bit set sent as two 32-bit words, low first.
inline constexpr int state_active = 1;
inline constexpr int state_checked = 4;
inline constexpr int state_enabled = 8;
inline constexpr int state_focusable = 11;
inline constexpr int state_focused = 12;
inline constexpr int state_sensitive = 24;
inline constexpr int state_showing = 25;
inline constexpr int state_visible = 30;
inline constexpr int state_checkable = 41;

using StateSet = std::array<std::uint32_t, 2>;
StateSet pack_states(std::initializer_list<int> states);
bool has_state(const StateSet& set, int state);

inline constexpr std::string_view object_prefix = "/org/a11y/atspi/accessible";
inline constexpr std::string_view root_path = "/org/a11y/atspi/accessible/root";
inline constexpr std::string_view frame_path = "/org/a11y/atspi/accessible/frame";
// The path of a control's object: stable while the control is drawn, as it
// comes from the control's widget id.
std::string control_path(ImGuiID id);

struct Node {
    std::string path;
    ImGuiID id = 0;
    std::uint32_t role = role_label;
    std::string name;
    StateSet states{};
    bool clickable = false;  // has the "click" action: buttons and check boxes
    bool enabled = true;
    // Points in window coordinates.
    float min_x = 0, min_y = 0, max_x = 0, max_y = 0;

    friend bool operator==(const Node&, const Node&) = default;
};

struct Snapshot {
    std::string title;           // the frame's name
    std::vector<Node> children;  // the frame's, in draw order
    bool window_focused = false;
    // The window's top-left corner on the screen, pixels: where the last
    // frame found it, or where it moved since.
    int window_x = 0, window_y = 0;
    float width = 0, height = 0;  // the window's inner size, points
    float scale = 1;              // pixels per point

    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// One snapshot from the frame's controls and labels, merged in draw order.
// A second record under a path already taken is left out.
Snapshot build_snapshot(std::string_view title, const Controls& controls, bool window_focused, int window_x,
                        int window_y, float width, float height, float scale);

// The frame's own states.
StateSet frame_states(const Snapshot& snapshot);

// The child under `path` and its index, or none.
struct Found {
    const Node* node = nullptr;
    int index = -1;
};
Found find_child(const Snapshot& snapshot, std::string_view path);

// Coordinate types of extents requests.
inline constexpr std::uint32_t coord_screen = 0;
inline constexpr std::uint32_t coord_window = 1;
inline constexpr std::uint32_t coord_parent = 2;

struct Extents {
    std::int32_t x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const Extents&, const Extents&) = default;
};
// A child's rectangle in pixels: from the window's corner (window and parent
// coordinates, the frame being the whole window) or the screen's.
Extents child_extents(const Snapshot& snapshot, const Node& node, std::uint32_t coord_type);
// The frame: the window's rectangle; its own corner for window coordinates.
Extents frame_extents(const Snapshot& snapshot, std::uint32_t coord_type);
bool contains(const Extents& extents, std::int32_t x, std::int32_t y);

// What a client is told when the tree changes between two snapshots, in the
// order to tell it: removals (last index first), additions, then the checked
// and focused states of the controls in both.
struct Change {
    enum class Kind : std::uint8_t { ChildRemoved, ChildAdded, Checked, Focused };
    Kind kind = Kind::ChildAdded;
    std::string path;
    int index = 0;       // in the frame, for additions and removals
    bool value = false;  // the new state, for Checked and Focused
    friend bool operator==(const Change&, const Change&) = default;
};
std::vector<Change> changes_between(const Snapshot& before, const Snapshot& after);

}  // namespace velmora::a11y
