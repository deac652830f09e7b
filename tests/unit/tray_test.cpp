/*
 * Tests the tray from its pure rules up to a live bus. The pure functions decode PNG bytes into
 * ARGB icons and map each Phase to a label, an icon set, a status, a tool tip and a menu, and they
 * are checked against tables. SyncTray turns clicks into AppEvents on a channel and reports which
 * parts changed on each update. The follower runs on a thread of its own and turns each published
 * View into a TrayUpdates push, and it returns only once it finds the channel closed. The bus
 * tests use two connections on a private dbus-daemon, and a thread can serve one of them until
 * TearDown writes to an eventfd.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <future>
#include <new>
#include <set>
#include <span>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "gui/bus.h"
#include "gui/sd_bus_api.h"
#include "gui/tray/tray.h"
#include "gui/tray/tray_model.h"
#include "gui/tray/tray_service.h"
#include "gui_fixtures.h"
#include "status/shared_status.h"
#include "status_cell.h"
#include "temp_dir.h"
#include "waiting.h"

namespace velmora::tray_test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;

// 2×2, 8-bit RGBA: red opaque, green half, blue transparent; then (16, 32, 48, 64).
const Bytes rgba_2x2 = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52,
                        0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x06, 0x00, 0x00, 0x00, 0x72, 0xb6, 0x0d,
                        0x24, 0x00, 0x00, 0x00, 0x16, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0xf8, 0xcf, 0xc0, 0xf0,
                        0x1f, 0x08, 0x1b, 0x18, 0x40, 0xb4, 0x80, 0x82, 0x81, 0x03, 0x00, 0x37, 0x21, 0x05, 0x1d, 0x77,
                        0xf1, 0xb9, 0x99, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
// 2×1, 8-bit RGB without alpha: (10, 20, 30), (200, 100, 50).
const Bytes rgb_2x1 = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44,
                       0x52, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x7b,
                       0x40, 0xe8, 0xdd, 0x00, 0x00, 0x00, 0x0f, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0xe0,
                       0x12, 0x91, 0x3b, 0x91, 0x62, 0x04, 0x00, 0x04, 0x71, 0x01, 0x9b, 0xce, 0x4a, 0xed, 0xc5,
                       0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// All eight phases. MenuEntriesAndStableIds checks the menu in each of them, and the follower's
// burst cycles through them.
constexpr std::array all_phases = {Phase::SettingUp,    Phase::Approving,    Phase::Connecting,    Phase::Connected,
                                   Phase::Reconnecting, Phase::NotConnected, Phase::Disconnecting, Phase::Stopped};

TEST(TrayIcon, RgbaBecomesArgbRowByRow) {
    const auto icon = png_to_tray_icon(rgba_2x2);
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->width, 2);
    EXPECT_EQ(icon->height, 2);
    // The alpha byte moves to the front of each pixel, and the colour bytes are not scaled by
    // alpha: the half-transparent green keeps 255 in G, and (16, 32, 48, 64) becomes 64, 16, 32,
    // 48.
    const std::vector<std::uint8_t> argb = {255, 255, 0, 0,   128, 0,  255, 0,    // top row
                                            0,   0,   0, 255, 64,  16, 32,  48};  // bottom row
    EXPECT_EQ(icon->data, argb);
}

TEST(TrayIcon, ImageWithoutAlphaIsOpaque) {
    const auto icon = png_to_tray_icon(rgb_2x1);
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->width, 2);
    EXPECT_EQ(icon->height, 1);
    // With no alpha channel, each RGB triple gets alpha 255 in front of it.
    EXPECT_EQ(icon->data, (std::vector<std::uint8_t>{255, 10, 20, 30, 255, 200, 100, 50}));
}

TEST(TrayIcon, UndecodableImagesAreLeftOutOfTheSet) {
    // The first 40 bytes of a valid image, so the data stops partway through.
    const Bytes truncated(rgba_2x2.begin(), rgba_2x2.begin() + 40);
    const Bytes junk = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
    EXPECT_FALSE(png_to_tray_icon(truncated));
    EXPECT_FALSE(png_to_tray_icon(junk));
    EXPECT_FALSE(png_to_tray_icon({}));
    const std::array<std::span<const unsigned char>, 4> images = {truncated, rgba_2x2, junk, rgb_2x1};
    // Images that cannot be decoded are dropped without failing the set, and the ones that decode
    // keep their order.
    const TrayIconSet set = load_tray_icon_set(images);
    ASSERT_EQ(set.size(), 2u);
    EXPECT_EQ(set[0].height, 2);  // the order of the good ones is kept
    EXPECT_EQ(set[1].height, 1);
    const std::array<std::span<const unsigned char>, 2> none = {junk, truncated};
    // When nothing decodes, the result is an empty set rather than an error.
    EXPECT_TRUE(load_tray_icon_set(none).empty());
}

TEST(TrayIcon, EmbeddedSetsHoldFourSizesAndDiffer) {
    // Each embedded set holds 22, 32, 48 and 64 pixel squares in that order, at four bytes per
    // pixel; the 22 pixel icon holds 22 × 22 × 4 = 1936 bytes.
    const TrayIconSets sets = load_embedded_tray_icon_sets();
    for (const auto& set : sets) {
        ASSERT_EQ(set.size(), 4u);
        const std::array sizes = {22, 32, 48, 64};
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(set[i].width, sizes[i]);
            EXPECT_EQ(set[i].height, sizes[i]);
            EXPECT_EQ(set[i].data.size(), std::size_t(4 * sizes[i] * sizes[i]));
        }
    }
    // The three sets, which tray_icon_set_index chooses from, differ from each other pairwise at
    // every size.
    for (std::size_t size = 0; size < 4; ++size) {
        EXPECT_NE(sets[0][size].data, sets[1][size].data);
        EXPECT_NE(sets[1][size].data, sets[2][size].data);
        EXPECT_NE(sets[0][size].data, sets[2][size].data);
    }
}

struct PhaseRow {
    Phase phase;
    const char* label;
    std::size_t icon_set;
    const char* status;
};

TEST(TrayModel, LabelIconSetAndStatusPerPhase) {
    // Only Connected uses icon set 0. The phases still in progress use set 1, while Approving,
    // NotConnected and Stopped share set 2. Only Stopped has the status NeedsAttention.
    const PhaseRow rows[] = {
        {Phase::SettingUp, "Setting up\u2026", 1, "Active"},
        {Phase::Approving, "Waiting for you to approve this computer", 2, "Active"},
        {Phase::Connecting, "Connecting\u2026", 1, "Active"},
        {Phase::Connected, "Connected", 0, "Active"},
        {Phase::Reconnecting, "Reconnecting\u2026", 1, "Active"},
        {Phase::NotConnected, "Not connected", 2, "Active"},
        {Phase::Disconnecting, "Disconnecting\u2026", 1, "Active"},
        {Phase::Stopped, "Needs your attention", 2, "NeedsAttention"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(phase_debug_name(row.phase));
        EXPECT_EQ(tray_label(row.phase), row.label);
        EXPECT_EQ(tray_icon_set_index(row.phase), row.icon_set);
        EXPECT_EQ(tray_status(row.phase), row.status);
        // With no detail, the tool tip is exactly the label, ellipsis included, and the menu's
        // first entry shows the same label.
        EXPECT_EQ(tray_tool_tip_text(row.phase, std::nullopt), row.label);
        EXPECT_EQ(tray_menu(row.phase).front().label, row.label);
    }
}

TEST(TrayModel, ToolTipWithDetail) {
    const std::optional<std::string> detail = "No internet connection.";
    // With a detail, a trailing ellipsis on the label becomes a full stop and the detail follows
    // after ". ".
    EXPECT_EQ(tray_tool_tip_text(Phase::SettingUp, detail), "Setting up. No internet connection.");
    EXPECT_EQ(tray_tool_tip_text(Phase::Disconnecting, detail), "Disconnecting. No internet connection.");
    // Without a trailing "…" the label stays as it is.
    EXPECT_EQ(tray_tool_tip_text(Phase::Connected, detail), "Connected. No internet connection.");
    EXPECT_EQ(tray_tool_tip_text(Phase::Stopped, detail), "Needs your attention. No internet connection.");
    // Only the label's ellipsis goes; the detail is kept whole, even empty.
    EXPECT_EQ(tray_tool_tip_text(Phase::Connecting, std::string("Wait\u2026")), "Connecting. Wait\u2026");
    // An empty detail still adds ". ", so the tool tip ends in a space.
    EXPECT_EQ(tray_tool_tip_text(Phase::Connecting, std::string()), "Connecting. ");
}

TEST(TrayModel, ActivatePositionRule) {
    struct Row {
        std::int32_t x, y;
        std::optional<std::pair<int, int>> position;
    };
    // Every row with no position has neither coordinate above zero. One positive coordinate is
    // enough to keep both of them, negative ones and INT_MIN included.
    const Row rows[] = {
        {0, 0, std::nullopt},
        {0, 5, std::pair(0, 5)},
        {5, 0, std::pair(5, 0)},
        {-3, -4, std::nullopt},
        {-5, 10, std::pair(-5, 10)},
        {10, -5, std::pair(10, -5)},
        {INT_MIN, INT_MIN, std::nullopt},
        {INT_MAX, INT_MIN, std::pair(INT_MAX, INT_MIN)},
    };
    for (const auto& row : rows) EXPECT_EQ(tray_activate_position(row.x, row.y), row.position) << row.x << "," << row.y;
}

TEST(TrayModel, MenuEntriesAndStableIds) {
    for (Phase phase : all_phases) {
        const auto menu = tray_menu(phase);
        ASSERT_EQ(menu.size(), 6u);
        // The ids stay 1 to 6 in every phase, so an entry keeps its id whatever the phase is.
        const std::array<std::int32_t, 6> ids = {1, 2, 3, 4, 5, 6};
        for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(menu[i].id, ids[i]);
        EXPECT_FALSE(menu[0].enabled);
        EXPECT_EQ(menu[0].action, TrayAction::none);
        EXPECT_TRUE(menu[1].separator);
        EXPECT_TRUE(menu[4].separator);
        EXPECT_EQ(menu[2].label, "Show Velmora Sync");
        EXPECT_EQ(menu[3].label, "Open Velmora");
        EXPECT_EQ(menu[5].label, "Quit Velmora Sync");
        EXPECT_EQ(menu[2].action, TrayAction::show);
        EXPECT_EQ(menu[3].action, TrayAction::open);
        EXPECT_EQ(menu[5].action, TrayAction::quit);
        for (std::size_t i : {2, 3, 5}) EXPECT_TRUE(menu[i].enabled && !menu[i].separator);
    }
}

// A tray model in its first state, with the main loop's end of its channel.
struct ModelWithChannel {
    // The sender end goes to the model and the receiver end is kept for next_event.
    std::pair<AppEventChannel::Sender, AppEventChannel::Receiver> channel = AppEventChannel::make();
    // The model starts in SettingUp with no detail and default-constructed icon sets, the first
    // state that UpdateReportsOnlyWhatChanged starts from.
    SyncTray model{Phase::SettingUp, std::nullopt, std::make_shared<const TrayIconSets>(), channel.first};

    // The next event the model sent to the main loop; none after a guard.
    std::optional<AppEvent> next_event() {
        std::optional<AppEvent> event;
        // If nothing arrives within 10 seconds, the event stays empty, so a missing event makes an
        // assertion fail instead of hanging the test.
        channel.second.receive_until(std::chrono::steady_clock::now() + 10s, event);
        return event;
    }
};

TEST(TrayModel, ActivateAndMenuSendTheirEvents) {
    ModelWithChannel t;
    // (0, 5) has a positive coordinate, so ShowPanel carries the position; (0, 0) below has none,
    // as ActivatePositionRule says.
    t.model.activate(0, 5);
    auto event = t.next_event();
    ASSERT_TRUE(event && std::holds_alternative<app_event::ShowPanel>(*event));
    EXPECT_EQ(std::get<app_event::ShowPanel>(*event).position, std::pair(0, 5));
    t.model.activate(0, 0);
    event = t.next_event();
    ASSERT_TRUE(event && std::holds_alternative<app_event::ShowPanel>(*event));
    EXPECT_FALSE(std::get<app_event::ShowPanel>(*event).position);
    // The label does nothing; the next event is Show's.
    t.model.run(TrayAction::none);
    t.model.run(TrayAction::show);
    event = t.next_event();
    EXPECT_TRUE(event && std::holds_alternative<app_event::ShowWindow>(*event));
    t.model.run(TrayAction::quit);
    event = t.next_event();
    EXPECT_TRUE(event && std::holds_alternative<app_event::Quit>(*event));
    // With the main loop gone, a click is dropped.
    t.channel.second.close();
    t.model.activate(1, 1);
    t.model.run(TrayAction::quit);
}

TEST(TrayModel, UpdateReportsOnlyWhatChanged) {
    struct Row {
        Phase phase;
        std::optional<std::string> detail;
        bool icon, tool_tip, status, menu;
    };
    // Each row starts from the one before it (the first from SettingUp, no detail).
    const Row rows[] = {
        {Phase::SettingUp, std::nullopt, false, false, false, false},
        {Phase::SettingUp, "a", false, true, false, false},
        {Phase::SettingUp, "b", false, true, false, false},
        {Phase::Connecting, "b", false, true, false, true},  // same icon set
        {Phase::Connecting, "b", false, false, false, false},
        {Phase::Stopped, "b", true, true, true, true},
        {Phase::Approving, "b", false, true, true, true},  // same icon set, no longer stopped
        {Phase::Connected, std::nullopt, true, true, false, true},
        {Phase::Connected, std::string(), false, true, false, false},  // an empty detail is a detail
    };
    ModelWithChannel t;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(phase_debug_name(row.phase)) + " " + row.detail.value_or("(none)"));
        // Each row's change flags follow from the row before it. SettingUp to Connecting keeps
        // icon set 1, so only the tool tip and the menu change. Stopped to Approving keeps set 2
        // but the status goes back to Active. Connected with none to an empty detail changes only
        // the tool tip.
        const TrayChanges c = t.model.update(row.phase, row.detail);
        EXPECT_EQ(c.icon, row.icon);
        EXPECT_EQ(c.tool_tip, row.tool_tip);
        EXPECT_EQ(c.status, row.status);
        EXPECT_EQ(c.menu, row.menu);
        EXPECT_EQ(t.model.phase(), row.phase);
        EXPECT_EQ(t.model.detail(), row.detail);
    }
}

TEST(TrayFollower, PushRule) {
    const std::optional<TrayState> none;
    const std::optional<TrayState> connected = TrayState(Phase::Connected, std::nullopt);
    const std::optional<TrayState> with_detail = TrayState(Phase::Connected, "x");
    // A push is needed when there is no state yet, or when the phase or the detail differs.
    EXPECT_TRUE(tray_push_needed(none, Phase::SettingUp, std::nullopt));  // the first pass always
    EXPECT_FALSE(tray_push_needed(connected, Phase::Connected, std::nullopt));
    EXPECT_TRUE(tray_push_needed(connected, Phase::Stopped, std::nullopt));
    EXPECT_TRUE(tray_push_needed(connected, Phase::Connected, "x"));
    EXPECT_TRUE(tray_push_needed(with_detail, Phase::Connected, std::nullopt));
    EXPECT_TRUE(tray_push_needed(with_detail, Phase::Connected, "y"));
    EXPECT_FALSE(tray_push_needed(with_detail, Phase::Connected, "x"));
    // An empty detail counts as different from "x", just as a missing detail does.
    EXPECT_TRUE(tray_push_needed(with_detail, Phase::Connected, ""));
}

TEST(TrayUpdates, KeepsOnlyTheLatestAndWakes) {
    auto updates = TrayUpdates::make();
    ASSERT_TRUE(updates);
    auto& u = **updates;
    pollfd readable{.fd = u.wake_fd(), .events = POLLIN, .revents = 0};
    // Before any push, the wake descriptor is not readable, and a poll with zero timeout returns
    // 0.
    EXPECT_EQ(::poll(&readable, 1, 0), 0);
    EXPECT_TRUE(u.push(Phase::Connecting, std::nullopt));
    // Two pushes leave one readable signal on the descriptor.
    EXPECT_TRUE(u.push(Phase::Connected, "latest"));
    EXPECT_EQ(::poll(&readable, 1, 0), 1);
    // take returns only the latest pair and clears the wake, so a second take has no state.
    auto taken = u.take();
    EXPECT_EQ(::poll(&readable, 1, 0), 0);
    ASSERT_TRUE(taken.state);
    EXPECT_EQ(*taken.state, TrayState(Phase::Connected, "latest"));
    EXPECT_FALSE(taken.shutdown);
    EXPECT_FALSE(u.take().state);
    // request_shutdown wakes the descriptor too, and take then reports the shutdown.
    u.request_shutdown();
    EXPECT_EQ(::poll(&readable, 1, 0), 1);
    EXPECT_TRUE(u.take().shutdown);
    // After close, push refuses new states and returns false.
    u.close();
    EXPECT_FALSE(u.is_open());
    EXPECT_FALSE(u.push(Phase::Stopped, std::nullopt));
}

// What the service would apply next, waiting for the follower's wake-up.
std::optional<TrayState> next_push(TrayUpdates& updates) {
    pollfd readable{.fd = updates.wake_fd(), .events = POLLIN, .revents = 0};
    if (::poll(&readable, 1, 10'000) != 1) return std::nullopt;
    // The wake may have come from a shutdown request rather than a push, in which case the state
    // is empty.
    return updates.take().state;
}

// The follower on a thread of its own, as the tray starts it, over a status
// cell of its own; `ended` is ready once it has returned. The follower ends
// when it finds the update channel closed after a View, so the destructor
// closes the channel and publishes one before it joins.
struct FollowerThread {
    explicit FollowerThread(std::optional<std::chrono::nanoseconds> limit = std::nullopt) {
        std::promise<void> returned;
        ended = returned.get_future();
        // The members cell and updates are set up before the constructor body runs, so the lambda
        // can copy their shared pointers. The lambda is mutable because set_value changes the
        // promise that was moved into it.
        thread = std::thread(
            [updates = this->updates, status = cell.status, limit, returned = std::move(returned)]() mutable {
                // With a limit, the follower is given its own wait limit, which
                // EndsWithinItsWaitWhenNothingChanges sets to 50 ms.
                if (limit)
                    follow_state_for_tray(updates, status, *limit);
                else
                    follow_state_for_tray(updates, status);
                // Set only after the follower has returned, so a ready `ended` means it really
                // finished.
                returned.set_value();
            });
    }
    FollowerThread(const FollowerThread&) = delete;
    FollowerThread& operator=(const FollowerThread&) = delete;
    ~FollowerThread() {
        // The channel is closed before anything is published. A View published first could be
        // pushed as usual and leave the follower waiting again, and join would then block.
        updates->close();
        // The View is published only if the follower is still running. Flipping busy makes the
        // View differ from the last one, so the follower wakes, finds the channel closed and
        // returns.
        if (ended.wait_for(0s) != std::future_status::ready) cell.status->publish([](View& v) { v.busy = !v.busy; });
        thread.join();
    }

    // The cell is declared first, so it exists before the thread that uses it starts.
    StatusCell cell;
    std::shared_ptr<TrayUpdates> updates = *TrayUpdates::make();
    std::future<void> ended;
    std::thread thread;
};

TEST(TrayFollower, PushesAtOnceThenEachChangeAndEndsWithTheChannel) {
    FollowerThread follower;
    auto& cell = follower.cell;
    auto& updates = follower.updates;
    // The first pass pushes what the model was already built with.
    EXPECT_EQ(next_push(*updates), TrayState(Phase::SettingUp, std::nullopt));
    cell.status->publish([](View& v) { v.detail = "one"; });
    EXPECT_EQ(next_push(*updates), TrayState(Phase::SettingUp, "one"));
    // A burst ends with its last pair, whatever was pushed on the way.
    for (int i = 0; i < 200; ++i)
        cell.status->publish([i](View& v) {
            // The 200 publishes cycle through all eight phases, each with its own detail.
            v.phase = all_phases[i % all_phases.size()];
            v.detail = std::to_string(i);
        });
    cell.status->publish([](View& v) {
        v.phase = Phase::Stopped;
        v.detail = "last";
    });
    std::optional<TrayState> seen;
    // The queue keeps only the latest pair, so pushes in the middle of the burst may be skipped.
    // The loop drains pushes until the final pair shows up or the scaled deadline passes.
    const auto deadline = std::chrono::steady_clock::now() + waiting::scaled(10s);
    while (seen != TrayState(Phase::Stopped, "last") && std::chrono::steady_clock::now() < deadline)
        if (auto push = next_push(*updates)) seen = push;
    EXPECT_EQ(seen, TrayState(Phase::Stopped, "last"));
    // The service has ended: the next View finds the channel closed.
    updates->close();
    // Publishing after close makes the follower find the channel closed and return.
    cell.status->publish([](View& v) { v.busy = true; });
    EXPECT_EQ(follower.ended.wait_for(waiting::scaled(10s)), std::future_status::ready);
}

TEST(TrayFollower, EndsWithinItsWaitWhenNothingChanges) {
    FollowerThread follower(50ms);
    auto& updates = follower.updates;
    EXPECT_TRUE(next_push(*updates));
    // The follower wakes after its 50 ms limit with no new View, finds the channel closed and
    // returns. The destructor then sees `ended` ready and skips its extra publish.
    updates->close();  // no View comes: the wait's own limit ends it
    EXPECT_EQ(follower.ended.wait_for(waiting::scaled(10s)), std::future_status::ready);
}

TEST(TrayBus, AddressValuesAreEscaped) {
    // A plain path has nothing to escape.
    EXPECT_EQ(bus::escape_address_value("/run/user/1000/bus"), "/run/user/1000/bus");
    // Space, comma, semicolon, "=", "%" and each byte beyond ASCII become %xx with lowercase hex,
    // while "/" is kept.
    EXPECT_EQ(bus::escape_address_value("/tmp/a b,c;d=e%f\xc3\xa9"), "/tmp/a%20b%2cc%3bd%3de%25f%c3%a9");
}

// ---- sd-bus callbacks on a real bus ----

using libsystemd::api;

// A private session bus (the fake portal's own dbus-daemon) and two
// connections on it: one that serves objects from a thread of its own, and
// one that the test calls from.
class BusPair : public ::testing::Test {
protected:
    void SetUp() override {
        // Asserting here stops the test when libsystemd cannot be loaded, before any api() call.
        ASSERT_TRUE(libsystemd::load());
        auto serving = bus::open_bus(portal_.address(), "test-server");
        auto calling = bus::open_bus(portal_.address(), "test-client");
        ASSERT_TRUE(serving && calling);
        server_ = std::move(*serving);
        client_ = std::move(*calling);
        // The server's unique name is used as the destination of calls, so no well-known name has
        // to be requested.
        const char* unique = nullptr;
        ASSERT_GE(api().sd_bus_get_unique_name(server_.get(), &unique), 0);
        server_name_ = unique;
        // A nonblocking eventfd that TearDown writes to, so that the serving thread ends.
        stop_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        ASSERT_TRUE(stop_);
    }
    void TearDown() override {
        // Only a test that called serve() has a thread. Writing 1 makes the eventfd readable, the
        // serve loop's turn sees stop.readable and ends, and the thread can then be joined.
        if (serving_.joinable()) {
            const std::uint64_t one = 1;
            ASSERT_EQ(::write(stop_.get(), &one, sizeof one), ssize_t(sizeof one));
            serving_.join();
        }
    }

    // Serves the server connection until TearDown, as the tray's thread does.
    void serve() {
        serving_ = std::thread([this] {
            bus::Watched stop{.fd = stop_.get()};
            // end_if is given no deadline, so the loop sleeps until a call comes in or the stop
            // descriptor becomes readable.
            bus::serve(server_, std::span(&stop, 1), [&] { return bus::Turn::end_if(stop.readable, std::nullopt); });
        });
    }

    struct Answer {
        std::string error;  // the error's name, empty on success
        std::string text;   // the answer's one string, on success
    };
    // Calls `method` of `interface` at /test on the server and waits for the
    // answer; `property` is the argument of Properties.Get.
    Answer call(const char* interface, const char* method, const char* property = nullptr) {
        sd_bus_message* raw = nullptr;
        EXPECT_GE(
            api().sd_bus_message_new_method_call(client_.get(), &raw, server_name_.c_str(), "/test", interface, method),
            0);
        // bus::Message takes over the request, so the request is released on every return path.
        bus::Message message(raw);
        if (property) {
            // Properties.Get takes the interface name and then the property name, both as strings.
            EXPECT_GE(api().sd_bus_message_append(raw, "ss", "org.example.Test", property), 0);
        }
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply_raw = nullptr;
        // sd_bus_call takes its timeout in microseconds.
        const auto limit = std::uint64_t(waiting::scaled(10s).count()) * 1000;
        Answer answer;
        if (api().sd_bus_call(client_.get(), raw, limit, &error, &reply_raw) < 0) {
            // A failed call records the error's name, or "(no name)" when sd-bus gave none.
            answer.error = error.name ? error.name : "(no name)";
        } else {
            bus::Message reply(reply_raw);
            const char* text = nullptr;
            // Get replies with a variant that holds a string, so "v" is read with the inner type
            // "s"; a plain method replies with a bare string.
            const int r = property ? api().sd_bus_message_read(reply_raw, "v", "s", &text)
                                   : api().sd_bus_message_read(reply_raw, "s", &text);
            EXPECT_GE(r, 0);
            if (text) answer.text = text;
        }
        // The error is freed on both paths; after a successful call it is still SD_BUS_ERROR_NULL.
        api().sd_bus_error_free(&error);
        return answer;
    }

    TempDir dir_{"velmora-bus"};
    // The portal uses dir_'s path, and members are set up in the order they are declared, so dir_
    // has to come first.
    fixtures::FakePortal portal_{dir_.path(), "1"};
    bus::Bus server_, client_;
    std::string server_name_;
    UniqueFd stop_;
    std::thread serving_;
};

// Throws bad_alloc from a property getter. The rows below expect guarded_property to turn this
// into a NoMemory error reply.
int throw_no_memory(sd_bus*, const char*, const char*, const char*, sd_bus_message*, void*, sd_bus_error*) {
    throw std::bad_alloc();
}
// Any other exception from a getter is expected to come back as IOError.
int throw_other(sd_bus*, const char*, const char*, const char*, sd_bus_message*, void*, sd_bus_error*) {
    throw std::runtime_error("a getter's fault");
}
int answer_fine(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return api().sd_bus_message_append(reply, "s", "fine");
}
// A method that throws bad_alloc, which guarded_method is expected to turn into a NoMemory reply.
int method_throws(sd_bus_message*, void*, sd_bus_error*) { throw std::bad_alloc(); }
int method_pong(sd_bus_message* m, void*, sd_bus_error*) { return api().sd_bus_reply_method_return(m, "s", "pong"); }

TEST_F(BusPair, AThrowingCallbackIsAnErrorReplyAndTheConnectionServesOn) {
    using libsystemd::guarded_method;
    using libsystemd::guarded_property;
    const sd_bus_vtable table[] = {
        libsystemd::vtable_start(),
        SD_BUS_PROPERTY("Fine", "s", guarded_property<answer_fine>, 0, 0),
        SD_BUS_PROPERTY("NoMemory", "s", guarded_property<throw_no_memory>, 0, 0),
        SD_BUS_PROPERTY("Other", "s", guarded_property<throw_other>, 0, 0),
        SD_BUS_METHOD("Throw", "", "s", guarded_method<method_throws>, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Ping", "", "s", guarded_method<method_pong>, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };
    sd_bus_slot* raw = nullptr;
    // The slot holds the registration, and it stays alive until the end of the test, after
    // TearDown has stopped the serving thread.
    ASSERT_GE(api().sd_bus_add_object_vtable(server_.get(), &raw, "/test", "org.example.Test", table, nullptr), 0);
    bus::Slot slot(raw);
    // Serving starts only once the object table is in place, so no call can arrive before it
    // exists.
    serve();
    constexpr const char* properties = "org.freedesktop.DBus.Properties";
    struct Row {
        const char* interface;
        const char* method;
        const char* property;
        std::string error;
        std::string text;
    };
    // The Ping and the second Fine come after the failures, so the connection that answered them
    // is the same one that had to survive the throws.
    const Row rows[] = {
        {properties, "Get", "Fine", "", "fine"},
        {properties, "Get", "NoMemory", "org.freedesktop.DBus.Error.NoMemory", ""},
        {properties, "Get", "Other", "org.freedesktop.DBus.Error.IOError", ""},
        {"org.example.Test", "Throw", nullptr, "org.freedesktop.DBus.Error.NoMemory", ""},
        // Each failure left sd-bus whole: the same connection answers on.
        {"org.example.Test", "Ping", nullptr, "", "pong"},
        {properties, "Get", "Fine", "", "fine"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.method) + " " + (row.property ? row.property : ""));
        const Answer answer = call(row.interface, row.method, row.property);
        EXPECT_EQ(answer.error, row.error);
        EXPECT_EQ(answer.text, row.text);
    }
}

TEST_F(BusPair, EachSignalThatCannotBeSentIsReportedOnce) {
    std::vector<std::string> reports;
    // Every failure reported goes into `reports`, which is where the test reads what was said.
    bus::SignalFailures failures("The tray", [&](const std::string& text) { reports.push_back(text); });
    const auto emit = [&](const char* member) {
        failures.note(member, api().sd_bus_emit_signal(server_.get(), "/test", "org.example.Test", member, nullptr));
    };
    emit("NewIcon");  // sent: nothing to report
    EXPECT_EQ(reports, std::vector<std::string>{});
    // Closing the server's connection makes every later emit fail with ENOTCONN.
    api().sd_bus_close(server_.get());
    emit("NewIcon");
    emit("NewIcon");
    emit("NewToolTip");
    emit("NewIcon");
    // Three failures of NewIcon give one report and NewToolTip gives one of its own, so each
    // member is reported only once, however often it fails.
    const std::string closed = std::strerror(ENOTCONN);
    EXPECT_EQ(reports, (std::vector<std::string>{"The tray could not send the signal NewIcon: " + closed,
                                                 "The tray could not send the signal NewToolTip: " + closed}));
}

// Reads what has arrived on `bus` until `done` holds; false when the bus
// broke or the guard ran out first.
bool serve_until(const bus::Bus& bus, const std::function<bool()>& done) {
    const auto guard = std::chrono::steady_clock::now() + waiting::scaled(10s);
    // There is no descriptor to watch (-1). Each turn sets the guard as its deadline, so even an
    // idle wait wakes in time to end at the guard.
    const bus::Served served = bus::serve(
        bus, -1, [&] { return bus::Turn::end_if(done() || std::chrono::steady_clock::now() >= guard, guard); });
    // Reaching the guard also ends the loop as asked, so done() is checked again to tell success
    // from a timeout.
    return served.why == bus::Served::Why::asked && done();
}

int count_signal(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const char* member = api().sd_bus_message_get_member(m);
    // Records the signal's member name in the vector passed as userdata, using "" when the signal
    // has none.
    static_cast<std::vector<std::string>*>(userdata)->push_back(member ? member : "");
    return 0;
}

int note_owner_change(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    // NameOwnerChanged carries the name, the old owner and the new owner; only the name is kept.
    if (api().sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) >= 0)
        static_cast<std::vector<std::string>*>(userdata)->push_back(name);
    return 0;
}

TEST_F(BusPair, ANameOwnerWatchHearsOfItsNameAloneWhetherInstalledAtOnceOrInTheLoop) {
    // Each install mode watches a name of its own, so a match left over from the first pass cannot
    // hear the second pass's name.
    for (const bus::Install install : {bus::Install::wait, bus::Install::in_loop}) {
        SCOPED_TRACE(install == bus::Install::wait ? "wait" : "in the loop");
        std::vector<std::string> heard;
        bus::Slot match;
        const std::string watched = install == bus::Install::wait ? "org.example.Watched" : "org.example.Later";
        ASSERT_GE(bus::watch_name_owner(client_.get(), match, watched, note_owner_change, &heard, install), 0);
        ASSERT_TRUE(match);
        // Installed before either name is taken: the loop's round trip with
        // the bus (a Ping) finishes an installation left to it.
        ASSERT_GE(api().sd_bus_call_method(client_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr, nullptr),
                  0);
        // The other name first: had it been heard, it would come first.
        const std::string other = watched + "Not";
        // The other name has the watched one as its prefix, so a match that went by prefix would
        // hear it first and the check below would fail.
        ASSERT_GE(api().sd_bus_request_name(server_.get(), other.c_str(), 0), 0);
        ASSERT_GE(api().sd_bus_request_name(server_.get(), watched.c_str(), 0), 0);
        EXPECT_TRUE(serve_until(client_, [&] { return !heard.empty(); }));
        // Only the watched name is heard, exactly once.
        EXPECT_EQ(heard, std::vector<std::string>{watched});
    }
}

TEST_F(BusPair, ServeWakesForItsDescriptorItsDeadlineAndTheBusAndEndsWithTheConnection) {
    auto wake = bus::make_wake_fd();
    ASSERT_TRUE(wake);
    std::vector<std::string> heard;
    ASSERT_GE(api().sd_bus_add_match(client_.get(), nullptr, "type='signal',interface='org.example.Test'", count_signal,
                                     &heard),
              0);
    struct Round {
        bool woken;   // the wake descriptor was readable
        int signals;  // signals heard so far
    };
    std::vector<Round> rounds;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    bus::Watched watched{.fd = wake->get()};
    // Round 1 wakes its own descriptor and waits with no deadline. Round 2 sees the wake, clears
    // it and waits 50 ms. Round 3 is woken by that deadline and has the server send Hello. Round 4
    // has handled the signal, then closes the client. The closed bus ends serve before a fifth
    // turn could run.
    const bus::Served served = bus::serve(client_, std::span(&watched, 1), [&]() -> bus::Turn {
        rounds.push_back({watched.readable, int(heard.size())});
        if (watched.readable) bus::clear_wake(wake->get());
        switch (rounds.size()) {
            case 1:  // from outside, as another thread would
                bus::wake(wake->get());
                return bus::Turn::wait();
            case 2:  // nothing comes: only the deadline ends the wait
                deadline = std::chrono::steady_clock::now() + 50ms;
                return bus::Turn::wait(deadline);
            case 3:
                EXPECT_GE(std::chrono::steady_clock::now(), *deadline);
                EXPECT_GE(api().sd_bus_emit_signal(server_.get(), "/test", "org.example.Test", "Hello", nullptr), 0);
                return bus::Turn::wait(std::chrono::steady_clock::now() + waiting::scaled(10s));
            case 4:  // the signal's arrival woke it, and it was handled first
                api().sd_bus_close(client_.get());
                return bus::Turn::wait(std::chrono::steady_clock::now() + waiting::scaled(10s));
            default:
                return bus::Turn::end();
        }
    });
    // There were four turns, so the closed connection ended serve before the default branch could
    // ask it to end.
    ASSERT_EQ(rounds.size(), 4u);
    EXPECT_TRUE(rounds[1].woken);
    EXPECT_FALSE(rounds[2].woken);
    EXPECT_EQ(rounds[3].signals, 1);
    EXPECT_EQ(served.why, bus::Served::Why::bus_broken);
    EXPECT_EQ(served.error, -ENOTCONN);

    // No bus at all (its owner lost it): the descriptors and the deadline alone.
    const bus::Bus none;
    // With no bus, serve waits only on the descriptor and the 10 ms deadline. The turn ends the
    // loop on the third call.
    int turns = 0;
    bus::wake(wake->get());
    const bus::Served idle = bus::serve(none, wake->get(), [&] {
        ++turns;
        return bus::Turn::end_if(turns == 3, std::chrono::steady_clock::now() + 10ms);
    });
    EXPECT_EQ(idle.why, bus::Served::Why::asked);
    EXPECT_EQ(turns, 3);
}

// A signal far larger than the connection's socket buffer (made small
// here): sending it leaves most of it queued on the connection, to be
// written as the bus reads.
void emit_large_signal(sd_bus* bus) {
    const int small = 4096;
    // Shrinks the send buffer so that most of the 1 MiB signal cannot be written at once and stays
    // queued on the connection.
    ASSERT_EQ(::setsockopt(api().sd_bus_get_fd(bus), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    // 1 << 20 bytes, far beyond the 4096 byte buffer that was set.
    const std::vector<std::uint8_t> payload(1 << 20, 0x5a);
    sd_bus_message* raw = nullptr;
    ASSERT_GE(api().sd_bus_message_new_signal(bus, &raw, "/test", "org.example.Test", "Large"), 0);
    bus::Message signal(raw);
    ASSERT_GE(api().sd_bus_message_append_array(raw, 'y', payload.data(), payload.size()), 0);
    // sd_bus_send succeeds while most of the message is still queued, not yet written to the
    // socket.
    ASSERT_GE(api().sd_bus_send(bus, raw, nullptr), 0);
}

TEST_F(BusPair, OnlyAConnectionMadeToFlushWritesOutWhatIsQueuedWhenClosed) {
    std::vector<std::string> heard;
    ASSERT_GE(api().sd_bus_add_match(client_.get(), nullptr, "type='signal',interface='org.example.Test'", count_signal,
                                     &heard),
              0);
    // Both modes use the same client match, so `heard` is cleared at the start of each pass.
    for (const bus::OnClose on_close : {bus::OnClose::drop, bus::OnClose::flush}) {
        const bool flush = on_close == bus::OnClose::flush;
        SCOPED_TRACE(flush ? "flush" : "drop");
        heard.clear();
        {
            // The sender is closed at the end of this block, when much of Large is still queued.
            auto sender = bus::open_bus(portal_.address(), "test-sender", on_close);
            ASSERT_TRUE(sender);
            emit_large_signal(sender->get());
        }  // closed here
        // The bus hands on a connection's messages in order and a later one
        // from another: once it arrives, an unflushed rest can never come.
        ASSERT_GE(api().sd_bus_emit_signal(server_.get(), "/test", "org.example.Test", "After", nullptr), 0);
        // After is sent by the server's connection, so when it arrives the bus has already passed
        // on whatever the closed sender had written.
        const auto after = [&] { return std::find(heard.begin(), heard.end(), "After") != heard.end(); };
        ASSERT_TRUE(serve_until(client_, after));
        if (flush) {
            // Only the flushing connection wrote out the rest of Large before closing, so two
            // signals arrive, Large among them.
            ASSERT_TRUE(serve_until(client_, [&] { return heard.size() == 2; }));
            EXPECT_TRUE(std::find(heard.begin(), heard.end(), "Large") != heard.end());
        } else {
            // The dropping connection's queued rest never reached the bus, so only After arrives.
            EXPECT_EQ(heard, std::vector<std::string>{"After"});
        }
    }
}

}  // namespace
}  // namespace velmora::tray_test
