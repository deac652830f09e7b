// The shared status cell: its serial, waiting for a newer View, and what it
// posts to the engine and delivers to the main loop.
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "main/notice_sink.h"
#include "status/shared_status.h"
#include "status_cell.h"
#include "waiting.h"

namespace velmora::shared_status_test {
namespace {

using namespace std::chrono_literals;

TEST(SharedStatus, PublishBumpsSerialOnlyOnRealChange) {
    StatusCell cell;
    EXPECT_EQ(cell.status->snapshot().serial, 1u);
    EXPECT_FALSE(cell.status->publish([](View& v) { v.busy = false; }));
    cell.status->set_tray(false);
    EXPECT_EQ(cell.status->snapshot().serial, 1u);
    EXPECT_TRUE(cell.status->publish([](View& v) { v.busy = true; }));
    cell.status->set_tray(true);
    const Snapshot snap = cell.status->snapshot();
    EXPECT_EQ(snap.serial, 3u);
    EXPECT_TRUE(snap.view.busy);
    EXPECT_TRUE(snap.view.tray);
}

TEST(SharedStatus, WaitForNewer) {
    StatusCell cell;
    // An older serial answers at once.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(cell.status->wait_for_newer(0, 10s).serial, 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

    // Equal or higher serials wait the whole limit and return the current one.
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(cell.status->wait_for_newer(1, 50ms).serial, 1u);
    EXPECT_EQ(cell.status->wait_for_newer(7, 50ms).serial, 1u);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);

    // Two waiters on the same serial both return on one change.
    std::atomic<int> woken{0};
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 2; ++i)
        waiters.emplace_back([&] {
            if (cell.status->wait_for_newer(1, waiting::scaled(30s)).serial == 2) ++woken;
        });
    std::this_thread::sleep_for(50ms);
    cell.status->publish([](View& v) { v.computer = "changed"; });
    waiters.clear();
    EXPECT_EQ(woken.load(), 2);
}

TEST(SharedStatus, PostAndDeliverDropWhenNobodyListens) {
    StatusCell cell;
    cell.status->post(engine_command::Connect{});
    std::optional<EngineCommand> got;
    ASSERT_EQ(cell.engine.second.receive_until(std::chrono::steady_clock::now(), got),
              EngineChannel::Receiver::Status::value);
    EXPECT_TRUE(std::holds_alternative<engine_command::Connect>(*got));
    cell.engine.second.close();
    cell.status->post(engine_command::Connect{});  // dropped, no crash

    cell.status->deliver(Notice{"t", "b"});  // no sink: dropped
    auto [sender, receiver] = AppEventChannel::make();
    cell.status->install_notice_sink(make_notice_sink(sender));
    cell.status->deliver(std::nullopt);
    cell.status->deliver(Notice{"Title", "Body"});
    std::optional<AppEvent> event;
    const auto now = std::chrono::steady_clock::now();
    ASSERT_EQ(receiver.receive_until(now, event), AppEventChannel::Receiver::Status::value);
    EXPECT_TRUE(std::holds_alternative<app_event::ShowSetup>(*event));
    event.reset();
    ASSERT_EQ(receiver.receive_until(now, event), AppEventChannel::Receiver::Status::value);
    EXPECT_EQ(std::get<app_event::Notify>(*event).notice.body, "Body");
    receiver.close();
    cell.status->deliver(Notice{"after", "close"});  // main loop gone: dropped
}

}  // namespace
}  // namespace velmora::shared_status_test
