// What assistive technology is told about a window: the tree built from the
// views' real records (roles, names, states, paths, order), the state words,
// the extents, the changes between two frames, and a click asked for from
// outside reaching the agent as a click would.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gui/window/a11y/a11y_bridge.h"
#include "gui/window/a11y/a11y_tree.h"
#include "gui_fixtures.h"
#include "gui_view_fixture.h"

namespace velmora::gui_a11y_test {
namespace {

using namespace a11y;
// The status module has a Snapshot too.
using a11y::Snapshot;
using fixtures::base_view;
using fixtures::draw_view;
using fixtures::GuiContext;
using fixtures::RecordingViewport;
using fixtures::StandInAgent;
using fixtures::view_app;

// One expected child of the snapshot. Its states are listed the way states_of returns them, in
// ascending number.
struct Expected {
    std::uint32_t role;
    std::string name;
    std::vector<int> states;
};

// Tests each state number from 0 to 63 across both words, so the result is ascending. The expected
// lists are therefore written from low to high: checked (4) before enabled (8), enabled before
// focusable (11), and checkable (41) last.
std::vector<int> states_of(const StateSet& set) {
    std::vector<int> out;
    for (int s = 0; s < 64; ++s)
        if (has_state(set, s)) out.push_back(s);
    return out;
}

// Labels carry no focusable state and buttons add it. The check box lists below add checked when
// ticked, and checkable last.
const std::vector<int> label_states = {state_enabled, state_sensitive, state_showing, state_visible};
const std::vector<int> button_states = {state_enabled, state_focusable, state_sensitive, state_showing, state_visible};
const std::vector<int> disabled_button_states = {state_focusable, state_showing, state_visible};

// Builds from the controls recorded during the last draw_view and from that frame's height, so
// call it only after drawing.
Snapshot snapshot_of(const WindowApp& app) {
    return build_snapshot("Velmora Sync", app.controls, true, 0, 0, app.width, app.last_height, 1);
}

// Draws each view once. The snapshot's children must be exactly the drawn labels and controls, in
// draw order, each with a non-empty box and a path that finds it again.
TEST(GuiA11yTree, ViewsGiveTheirControlsAndTextsInDrawOrder) {
    struct Case {
        std::string name;
        WindowKind kind;
        View view;
        bool settings = false;
        std::vector<Expected> children;
    };
    // Approving with start-at-login offered and on gives the ticked box. The not-connected view
    // offers the box too, but it shows only when the settings page is open, and then unticked.
    View approving = base_view(Phase::Approving);
    approving.can_start_at_login = true;
    approving.start_at_login = true;
    View setting_up = base_view(Phase::SettingUp);
    setting_up.detail = "Downloading";
    View not_connected = base_view(Phase::NotConnected);
    not_connected.installed = true;
    not_connected.detail = "Press Connect";
    not_connected.can_start_at_login = true;
    View stopped = base_view(Phase::Stopped);
    stopped.installed = true;
    stopped.detail = "No internet";
    stopped.agents = {fixtures::agent("codex", "Codex", true)};
    const std::vector<Case> cases = {
        {"setup, approving, box on",
         WindowKind::Setup,
         approving,
         false,
         {{role_label, "Getting this computer ready", label_states},
          {role_label, "Installing Velmora Sync", label_states},
          {role_label, "Find your agents", label_states},
          {role_label, "Connect to your account", label_states},
          {role_push_button, "Connect", button_states},
          {role_check_box,
           "Start when I log in",
           {state_checked, state_enabled, state_focusable, state_sensitive, state_showing, state_visible,
            state_checkable}}}},
        {"setup, setting up",
         WindowKind::Setup,
         setting_up,
         false,
         {{role_label, "Getting this computer ready", label_states},
          {role_label, "Installing Velmora Sync", label_states},
          {role_label, "Downloading", label_states},
          {role_label, "Find your agents", label_states},
          {role_label, "Connect to your account", label_states},
          {role_label, "Setting up\u2026", label_states}}},
        {"compact, not connected",
         WindowKind::Home,
         not_connected,
         false,
         {{role_label, "Velmora Sync", label_states},
          {role_label, "Not connected", label_states},
          {role_label, "Not connected: Press Connect", label_states},
          {role_label, "No agents found yet. Install Claude Code or Codex to use them from your boards.", label_states},
          {role_push_button, "Connect", button_states},
          {role_push_button, "Settings", button_states},
          {role_push_button, "Quit", button_states},
          {role_push_button, "Check for updates", button_states}}},
        {"compact, stopped, an agent working",
         WindowKind::Home,
         stopped,
         false,
         {{role_label, "Velmora Sync", label_states},
          {role_label, "Stopped", label_states},
          {role_label, "Needs your attention: No internet", label_states},
          {role_label, "Codex, working", label_states},
          {role_push_button, "Try again", button_states},
          {role_push_button, "Settings", button_states},
          {role_push_button, "Quit", button_states},
          {role_push_button, "Check for updates", button_states}}},
        {"compact settings, box off",
         WindowKind::Home,
         not_connected,
         true,
         {{role_label, "Velmora Sync", label_states},
          {role_label, "Not connected", label_states},
          {role_label, "Not connected: Press Connect", label_states},
          {role_check_box,
           "Start when I log in",
           {state_enabled, state_focusable, state_sensitive, state_showing, state_visible, state_checkable}},
          {role_push_button, "Check for updates", button_states},
          {role_push_button, "Show technical log", button_states},
          {role_push_button, "Back", button_states},
          {role_push_button, "Quit", button_states},
          {role_push_button, "Check for updates", button_states}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Setup cases get the wider, shorter window.
        GuiContext gui(c.kind == WindowKind::Setup ? ImVec2(640, 316) : ImVec2(340, 420));
        // -FLT_MAX is Dear ImGui's mark for no mouse, so no control is hovered and the states come
        // from the view alone.
        ImGui::GetIO().MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
        WindowApp app = view_app(c.kind);
        app.settings_open = c.settings;
        RecordingViewport viewport;
        draw_view(app, viewport, c.view, light_palette);
        const Snapshot snapshot = snapshot_of(app);
        // Asserted so that the indexing below stays in range.
        ASSERT_EQ(snapshot.children.size(), c.children.size());
        std::vector<std::string> paths;
        for (std::size_t i = 0; i < c.children.size(); ++i) {
            const Node& node = snapshot.children[i];
            SCOPED_TRACE(node.name);
            EXPECT_EQ(node.role, c.children[i].role);
            EXPECT_EQ(node.name, c.children[i].name);
            EXPECT_EQ(states_of(node.states), c.children[i].states);
            // Only labels are not clickable; buttons and check boxes are.
            EXPECT_EQ(node.clickable, node.role != role_label);
            // The path is made from the control's id alone, not its text, which is what keeps it
            // the same across frames in the next test.
            EXPECT_EQ(node.path, control_path(node.id));
            // find_child must map each path back to the same position.
            EXPECT_EQ(find_child(snapshot, node.path).index, static_cast<int>(i));
            EXPECT_LT(node.min_x, node.max_x);
            EXPECT_LT(node.min_y, node.max_y);
            paths.push_back(node.path);
        }
        // Sorted so that unique, which drops only adjacent repeats, returns end exactly when no
        // two paths are equal. The settings case has two controls named Check for updates, and
        // they must still get different paths.
        std::sort(paths.begin(), paths.end());
        EXPECT_EQ(std::unique(paths.begin(), paths.end()), paths.end()) << "two objects share a path";
    }
}

TEST(GuiA11yTree, PathsStayWhileAControlIsDrawnAndLabelsNeverTakeFocus) {
    GuiContext gui;
    ImGui::GetIO().MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    WindowApp app = view_app(WindowKind::Home);
    RecordingViewport viewport;
    View view = base_view(Phase::NotConnected);
    view.installed = true;
    view.detail = "Press Connect";
    draw_view(app, viewport, view, light_palette);
    const Snapshot first = snapshot_of(app);
    // Another View: the card's text changes, the controls stay.
    view.detail = "Still not connected";
    draw_view(app, viewport, view, light_palette);
    const Snapshot second = snapshot_of(app);
    // Only a label's text changed, so the child count must match.
    ASSERT_EQ(first.children.size(), second.children.size());
    for (std::size_t i = 0; i < first.children.size(); ++i)
        EXPECT_EQ(first.children[i].path, second.children[i].path) << first.children[i].name;

    // Tab walks the four clickable controls and back to the first; no label
    // ever shows focused.
    std::vector<std::string> focused;
    // Five frames with one Tab each over four clickable controls, so the fifth wraps back to the
    // first.
    for (int i = 0; i < 5; ++i) {
        draw_view(app, viewport, view, light_palette, KeyPresses{.tab = 1});
        const Snapshot s = snapshot_of(app);
        int count = 0;
        for (const Node& n : s.children) {
            if (!has_state(n.states, state_focused)) continue;
            ++count;
            EXPECT_NE(n.role, role_label);
            focused.push_back(n.name);
        }
        // Exactly one node is focused in each frame.
        EXPECT_EQ(count, 1);
    }
    EXPECT_EQ(focused, (std::vector<std::string>{"Connect", "Settings", "Quit", "Check for updates", "Connect"}));
}

// A StateSet is two 32-bit words, with state s on bit s % 32 of word s / 32. For example,
// state_checkable lands on bit 9 of the second word, so it is state 41. States 31 and 32 sit on
// either side of the word boundary.
TEST(GuiA11yTree, StateSetsAreTwoWordsLowFirst) {
    struct Case {
        std::vector<int> states;
        StateSet words;
    };
    const std::vector<Case> cases = {
        {{}, {0, 0}},
        {{state_checked}, {1u << 4, 0}},
        {{state_enabled, state_focusable, state_focused}, {(1u << 8) | (1u << 11) | (1u << 12), 0}},
        {{state_visible, 31, 32}, {(1u << 30) | (1u << 31), 1}},
        {{state_checkable}, {0, 1u << 9}},
        {{63, 64, -1}, {0, 1u << 31}},  // outside the set: left out
    };
    for (const Case& c : cases) {
        StateSet set{};
        // pack_states takes a brace list, so each case size is spelled out. The default branch
        // reads three states, which is the size of every case here with more than one.
        switch (c.states.size()) {
            case 0:
                set = pack_states({});
                break;
            case 1:
                set = pack_states({c.states[0]});
                break;
            default:
                set = pack_states({c.states[0], c.states[1], c.states[2]});
                break;
        }
        EXPECT_EQ(set, c.words) << ::testing::PrintToString(c.states);
        // Only numbers in 0..63 are asked back; the others are out of range.
        for (const int s : c.states)
            if (s >= 0 && s < 64) {
                EXPECT_TRUE(has_state(set, s)) << s;
            }
    }
    // has_state bounds the number itself: even with every bit set, it reports 64 as absent.
    EXPECT_FALSE(has_state({~0u, ~0u}, 64));
}

// Builds a Node by hand with the same word layout as pack_states and a box from (x0, y0) to (x1,
// y1). States must be within 0..63, since nothing here checks the range.
Node node(std::string path, std::uint32_t role, std::vector<int> states, float x0 = 0, float y0 = 0, float x1 = 1,
          float y1 = 1) {
    Node n;
    n.path = std::move(path);
    n.role = role;
    for (const int s : states) n.states[static_cast<std::size_t>(s / 32)] |= 1u << (s % 32);
    n.min_x = x0, n.min_y = y0, n.max_x = x1, n.max_y = y1;
    return n;
}

// With scale 2, the button's box (10, 20)–(60.2, 56) becomes x 20 and y 40. Its width is 50.2 × 2
// = 100.4, shown as 100, and its height is 36 × 2 = 72. The screen form adds the window position
// unscaled: 100 + 20 = 120 and 50 + 40 = 90. The frame is 340 × 2 by 420 × 2.
TEST(GuiA11yTree, ExtentsArePixelsFromTheWindowOrTheScreen) {
    Snapshot s;
    s.window_x = 100;
    s.window_y = 50;
    s.width = 340;
    s.height = 420;
    s.scale = 2;
    const Node button = node("/b", role_push_button, {}, 10, 20, 60.2f, 56);
    EXPECT_EQ(child_extents(s, button, coord_window), (Extents{20, 40, 100, 72}));
    EXPECT_EQ(child_extents(s, button, coord_parent), (Extents{20, 40, 100, 72}));
    EXPECT_EQ(child_extents(s, button, coord_screen), (Extents{120, 90, 100, 72}));
    EXPECT_EQ(frame_extents(s, coord_screen), (Extents{100, 50, 680, 840}));
    EXPECT_EQ(frame_extents(s, coord_window), (Extents{0, 0, 680, 840}));
    const Extents e = child_extents(s, button, coord_screen);
    // Right and bottom edges lie outside: 220 (120 + 100) and 162 (90 + 72) miss, while 219 and
    // 161 hit.
    EXPECT_TRUE(contains(e, 120, 90));
    EXPECT_TRUE(contains(e, 219, 161));
    EXPECT_FALSE(contains(e, 220, 100));
    EXPECT_FALSE(contains(e, 150, 162));
    EXPECT_FALSE(contains(e, 119, 100));
}

// Nodes are matched by path, not position, so a reordered node with the same states reports
// nothing. Removals come from the highest old index down, and additions carry their new index.
// Added children come before focus changes, and focus lost is reported before focus gained. For
// Checked and Focused, the last field is the new value of that state.
TEST(GuiA11yTree, ChangesBetweenFramesAreToldInOrder) {
    using K = Change::Kind;
    const Node a = node("/a", role_push_button, {state_focusable});
    const Node a_focused = node("/a", role_push_button, {state_focusable, state_focused});
    const Node b = node("/b", role_check_box, {state_checkable});
    const Node b_checked = node("/b", role_check_box, {state_checkable, state_checked});
    const Node c = node("/c", role_label, {});
    const Node d_focused = node("/d", role_push_button, {state_focused});
    // Only the children are set; the other fields keep their defaults.
    auto snap = [](std::vector<Node> children) {
        Snapshot s;
        s.children = std::move(children);
        return s;
    };
    struct Case {
        std::string name;
        Snapshot before, after;
        std::vector<Change> changes;
    };
    const std::vector<Case> cases = {
        {"nothing changed", snap({a, b, c}), snap({a, b, c}), {}},
        {"a moved but kept its states", snap({a, b}), snap({b, a}), {}},
        {"removed, last index first",
         snap({a, b, c}),
         snap({b}),
         {{K::ChildRemoved, "/c", 2, false}, {K::ChildRemoved, "/a", 0, false}}},
        {"added", snap({a}), snap({c, a, b}), {{K::ChildAdded, "/c", 0, false}, {K::ChildAdded, "/b", 2, false}}},
        {"checked and unchecked", snap({a, b}), snap({a, b_checked}), {{K::Checked, "/b", 1, true}}},
        {"unchecked", snap({b_checked}), snap({b}), {{K::Checked, "/b", 0, false}}},
        {"focus moves", snap({a_focused, b}), snap({a, b}), {{K::Focused, "/a", 0, false}}},
        {"focus onto a new control",
         snap({a_focused}),
         snap({a, d_focused}),
         {{K::ChildAdded, "/d", 1, false}, {K::Focused, "/a", 0, false}, {K::Focused, "/d", 1, true}}},
    };
    for (const Case& c : cases) EXPECT_EQ(changes_between(c.before, c.after), c.changes) << c.name;
}

// With timeout 0 this polls without waiting, and is true once the eventfd's counter is non-zero.
bool readable(int fd) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    return ::poll(&p, 1, 0) == 1;
}

// Publishing a changed snapshot signals the eventfd, and taking the snapshot clears the signal. An
// equal snapshot published again neither signals nor can be taken.
TEST(GuiA11yExchange, SnapshotsWakeTheBusOnlyWhenTheyChangeAndClicksAreBounded) {
    std::atomic<int> repaints = 0;
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    A11yExchange x(std::move(wake), [&] { ++repaints; });

    Snapshot s;
    s.title = "Velmora Sync";
    x.publish(s);
    EXPECT_TRUE(readable(x.wake_fd()));
    ASSERT_TRUE(x.take_snapshot().has_value());
    EXPECT_FALSE(readable(x.wake_fd()));
    x.publish(s);  // the same again: nothing to tell
    EXPECT_FALSE(readable(x.wake_fd()));
    EXPECT_FALSE(x.take_snapshot().has_value());

    repaints = 0;
    // Each queued click asks for one repaint, so after the queue is full, repaints equals
    // max_waiting_actions. The refused click asks for none.
    for (ImGuiID id = 1; id <= A11yExchange::max_waiting_actions; ++id) EXPECT_TRUE(x.queue_action(id));
    EXPECT_FALSE(x.queue_action(99)) << "a flood of clicks is bounded";
    EXPECT_EQ(repaints.load(), static_cast<int>(A11yExchange::max_waiting_actions));
    // Clicks come out in queue order, then 0 once none is left.
    for (ImGuiID id = 1; id <= A11yExchange::max_waiting_actions; ++id) EXPECT_EQ(x.take_action(), id);
    EXPECT_EQ(x.take_action(), 0u);
    // Every click but the last asked for one more frame.
    EXPECT_EQ(repaints.load(), 2 * static_cast<int>(A11yExchange::max_waiting_actions) - 1);
    // The drained queue accepts clicks again.
    EXPECT_TRUE(x.queue_action(5));

    x.request_stop();
    EXPECT_TRUE(x.stop_requested());
}

TEST(GuiA11yExchange, AWindowMovedAfterItsLastFrameIsToldWhereItIsWithoutAFrame) {
    std::atomic<int> repaints = 0;
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    A11yExchange x(std::move(wake), [&] { ++repaints; });

    // The last frame drew the window where it was mapped; the window manager
    // placed it afterwards.
    Snapshot drawn;
    drawn.title = "Velmora Sync";
    drawn.width = 340;
    drawn.height = 420;
    drawn.children = {node("/b", role_push_button, {}, 16, 137, 116, 173)};
    x.publish(drawn);
    ASSERT_TRUE(x.take_snapshot().has_value());

    // A new place alone wakes the bus thread, carrying the last tree.
    x.move_window(470, 385);
    EXPECT_TRUE(readable(x.wake_fd()));
    const auto moved = x.take_snapshot();
    ASSERT_TRUE(moved.has_value());
    Snapshot expected = drawn;
    expected.window_x = 470;
    expected.window_y = 385;
    EXPECT_EQ(*moved, expected) << "only the place changes";
    // The Snapshot's default scale leaves the drawn box as it is: 470 + 16 = 486, 385 + 137 = 522,
    // 116 − 16 = 100, 173 − 137 = 36.
    EXPECT_EQ(child_extents(*moved, moved->children[0], coord_screen), (Extents{486, 522, 100, 36}));
    EXPECT_EQ(frame_extents(*moved, coord_screen), (Extents{470, 385, 340, 420}));
    EXPECT_EQ(repaints.load(), 0) << "a move asks for no frame";

    // The same place again, and the next frame finding the window there:
    // nothing new to tell.
    x.move_window(470, 385);
    // This publish equals what the move already reported, position included, so nothing wakes.
    x.publish(expected);
    EXPECT_FALSE(readable(x.wake_fd()));
    EXPECT_FALSE(x.take_snapshot().has_value());

    // A drag moves it many times while the bus thread takes what it finds:
    // the last place taken is where the drag ended, with the tree as drawn.
    std::atomic<bool> dragging = true;
    // Moves come from another thread while this one takes snapshots, so the exchange is used from
    // both threads at once.
    std::thread ui([&] {
        for (int i = 1; i <= 2000; ++i) x.move_window(i, 2 * i);
        dragging = false;
    });
    std::optional<Snapshot> last;
    for (bool more = true; more;) {
        // dragging is read before the take. Once it reads false, one more take runs after the last
        // move, so the final place cannot be missed.
        more = dragging.load();
        if (auto taken = x.take_snapshot()) last = std::move(taken);
    }
    ui.join();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(std::pair(last->window_x, last->window_y), std::pair(2000, 4000));
    // Moves change only the position, never the children as published.
    EXPECT_EQ(last->children, drawn.children);
    EXPECT_EQ(repaints.load(), 0);
}

class GuiA11yClicks : public fixtures::StandInAgentTest {
protected:
    GuiA11yClicks() : StandInAgentTest("velmora-a11y-clicks") {}
};

TEST_F(GuiA11yClicks, ARequestedClickActsAsAClickOnlyOnADrawnEnabledControl) {
    struct Case {
        std::string name;
        Phase phase;
        bool settings;
        std::string target;  // empty: an id no control has
        std::optional<std::string> request;
    };
    const std::vector<Case> cases = {
        {"button", Phase::NotConnected, false, "Connect", R"({"cmd":"connect"})"},
        {"link", Phase::NotConnected, false, "Quit", R"({"cmd":"quit"})"},
        {"check box", Phase::NotConnected, true, "Start when I log in", R"({"cmd":"start-at-login","on":true})"},
        {"disabled button", Phase::SettingUp, false, "Setting up\u2026", std::nullopt},
        {"a label", Phase::NotConnected, false, "Velmora Sync", std::nullopt},
        {"a vanished control", Phase::NotConnected, false, "", std::nullopt},
    };
    StandInAgent stand_in = agent();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuiContext gui;
        ImGui::GetIO().MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
        WindowApp app = view_app(WindowKind::Home);
        app.base = base_dir();
        app.settings_open = c.settings;
        View view = base_view(c.phase);
        view.installed = c.phase != Phase::SettingUp;
        view.can_start_at_login = true;
        RecordingViewport viewport;
        draw_view(app, viewport, view, light_palette);
        // The id stays at this starting value when target is empty. The assertion below fails if a
        // named control was not found, because its id would still be this value.
        ImGuiID target = 0x5eed;
        for (const Node& n : snapshot_of(app).children)
            if (!c.target.empty() && n.name == c.target) target = n.id;
        ASSERT_TRUE(c.target.empty() || target != 0x5eed) << "no control " << c.target;
        const std::size_t before = stand_in.requests().size();
        // The next frame takes the request and clears it, and a third frame must send nothing
        // more. The count therefore grows by one only for cases that expect a request.
        app.controls.requested = target;
        draw_view(app, viewport, view, light_palette);
        EXPECT_EQ(app.controls.requested, 0u) << "taken once";
        draw_view(app, viewport, view, light_palette);  // and not again
        const auto requests = stand_in.requests();
        ASSERT_EQ(requests.size(), before + (c.request ? 1 : 0));
        if (c.request) {
            // Each request arrives as one JSON line ending in a newline.
            EXPECT_EQ(requests.back().bytes, *c.request + "\n");
        }
    }
}

}  // namespace
}  // namespace velmora::gui_a11y_test
