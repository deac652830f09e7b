#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "ipc/control_server.h"
#include "main/notice_sink.h"
#include "status/shared_status.h"
#include "waiting.h"

namespace velmora {
namespace {

// Whether a variant holds a `T`, as a plain function for a table of cases.
template <typename T, typename Variant>
bool holds(const Variant& value) {
    return std::holds_alternative<T>(value);
}

using namespace std::chrono_literals;

struct Cell {
    std::pair<EngineChannel::Sender, EngineChannel::Receiver> engine = EngineChannel::make();
    std::shared_ptr<SharedStatus> status =
        std::make_shared<SharedStatus>(BaseDir{"/tmp/x", false}, View{}, engine.first);
};

TEST(SharedStatus, PublishBumpsSerialOnlyOnRealChange) {
    Cell cell;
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
    Cell cell;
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
    Cell cell;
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

TEST(Channel, ReportsDisconnectWhenEverySenderIsGone) {
    auto [sender, receiver] = Channel<int>::make();
    {
        auto copy = sender;
        EXPECT_TRUE(copy.send(5));
    }
    sender = Channel<int>::Sender();
    std::optional<int> got;
    EXPECT_EQ(receiver.receive_until(std::chrono::steady_clock::now() + 1s, got),
              Channel<int>::Receiver::Status::value);
    EXPECT_EQ(got, 5);
    EXPECT_EQ(receiver.receive_until(std::chrono::steady_clock::now() + 10s, got),
              Channel<int>::Receiver::Status::disconnected);
}

TEST(ControlRequests, MapEachCommandAndRefuseTheRest) {
    Cell cell;
    auto [sender, receiver] = AppEventChannel::make();
    GuardedSender events(sender);
    auto reply = [&](std::string_view line) {
        ControlReply answer = handle_control_request(line, *cell.status, events);
        if (answer.after_reply) answer.after_reply();
        return answer.reply;
    };

    const char* refused[] = {"",
                             "null",
                             "[]",
                             "{}",
                             "{\"cmd\":1}",
                             "{\"cmd\":\"Show\"}",
                             "{\"cmd\":\" show\"}",
                             "{\"cmd\":\"show\"} {}",
                             "{\"cmd\":\"show\"}x",
                             "{\"cmd\":\"nope\"}"};
    for (const char* line : refused) EXPECT_EQ(reply(line), "{\"ok\":false}") << line;

    struct EngineCase {
        const char* line;
        bool (*is)(const EngineCommand&);
    };
    const EngineCase engine_cases[] = {
        {"{\"cmd\":\"connect\"}", holds<engine_command::Connect>},
        {"{\"cmd\":\"open-approval\"}", holds<engine_command::OpenApprovalLink>},
        {"{\"cmd\":\"retry\"}", holds<engine_command::TryAgain>},
        {"{\"cmd\":\"disconnect\",\"x\":[1]}", holds<engine_command::Disconnect>},
        {"{\"cmd\":\"start-at-login\"}", holds<engine_command::SetStartAtLogin>},
        {"{\"cmd\":\"check-for-updates\"}", holds<engine_command::CheckForUpdates>},
        {"{\"cmd\":\"restart-to-update\"}", holds<engine_command::InstallUpdate>},
        {"{\"cmd\":\"refresh-agents\"}", holds<engine_command::RescanAgents>},
        {"{\"cmd\":\"uninstall\"}", holds<engine_command::Uninstall>},
    };
    for (const auto& c : engine_cases) {
        EXPECT_EQ(reply(c.line), "{\"ok\":true}") << c.line;
        std::optional<EngineCommand> got;
        ASSERT_EQ(cell.engine.second.receive_until(std::chrono::steady_clock::now(), got),
                  EngineChannel::Receiver::Status::value);
        EXPECT_TRUE(c.is(*got)) << c.line;
    }

    struct OnCase {
        const char* line;
        bool on;
    };
    for (const auto& c : {OnCase{"{\"cmd\":\"start-at-login\",\"on\":false}", false},
                          OnCase{"{\"cmd\":\"start-at-login\",\"on\":1}", true},
                          OnCase{"{\"cmd\":\"start-at-login\",\"on\":\"false\"}", true},
                          OnCase{"{\"cmd\":\"start-at-login\",\"on\":null,\"on\":false}", false}}) {
        reply(c.line);
        std::optional<EngineCommand> got;
        cell.engine.second.receive_until(std::chrono::steady_clock::now(), got);
        EXPECT_EQ(std::get<engine_command::SetStartAtLogin>(*got).on, c.on) << c.line;
    }
    std::optional<EngineCommand> manual;
    reply("{\"cmd\":\"check-for-updates\"}");
    cell.engine.second.receive_until(std::chrono::steady_clock::now(), manual);
    EXPECT_TRUE(std::get<engine_command::CheckForUpdates>(*manual).manual);

    struct AppCase {
        const char* line;
        bool (*is)(const AppEvent&);
    };
    for (const AppCase& c : {AppCase{"{\"cmd\":\"show\"}", holds<app_event::ShowWindow>},
                             AppCase{"{\"cmd\":\"quit\"}", holds<app_event::Quit>},
                             AppCase{"{\"cmd\":\"panel\"}", holds<app_event::ShowPanel>}}) {
        EXPECT_EQ(reply(c.line), "{\"ok\":true}");
        std::optional<AppEvent> event;
        ASSERT_EQ(receiver.receive_until(std::chrono::steady_clock::now(), event),
                  AppEventChannel::Receiver::Status::value);
        EXPECT_TRUE(c.is(*event)) << c.line;
    }

    // `after` that is not a non-negative 64-bit integer counts as 0 and answers at once.
    for (const char* after : {"-1", "1.5", "\"9\"", "null", "18446744073709551616"}) {
        // Taken as a serial of 1 or more, the value would make each of these
        // requests wait 0.9 s for a change; together they take far less.
        const auto t0 = std::chrono::steady_clock::now();
        std::string r;
        for (int i = 0; i < 10; ++i) r = reply(std::string("{\"after\":") + after + ",\"cmd\":\"state\"}");
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 4500ms) << after;
        EXPECT_TRUE(r.starts_with("{\"serial\":1,\"view\":{")) << r;
    }
}

// The whole line is the request: text after a NUL byte, or a byte-order mark
// in front, makes it no JSON value at all; a number in it, however large,
// does not.
TEST(ControlRequests, TheWholeLineIsJudged) {
    using namespace std::string_literals;
    Cell cell;
    auto [sender, receiver] = AppEventChannel::make();
    GuardedSender events(sender);
    auto reply = [&](std::string_view line) {
        ControlReply answer = handle_control_request(line, *cell.status, events);
        if (answer.after_reply) answer.after_reply();
        return answer.reply;
    };
    const std::string refused[] = {
        "{\"cmd\":\"show\"}\0garbage"s,
        "{\"cmd\":\"quit\"}\0"s,
        "{\"cmd\":\"connect\"}\0{\"cmd\":\"connect\"}"s,
        "\xEF\xBB\xBF{\"cmd\":\"show\"}",
    };
    for (const std::string& line : refused) EXPECT_EQ(reply(line), "{\"ok\":false}") << testing::PrintToString(line);
    const auto now = std::chrono::steady_clock::now;
    std::optional<AppEvent> event;
    EXPECT_EQ(receiver.receive_until(now(), event), AppEventChannel::Receiver::Status::timeout);
    std::optional<EngineCommand> command;
    EXPECT_EQ(cell.engine.second.receive_until(now(), command), EngineChannel::Receiver::Status::timeout);

    // An `after` beyond a double counts as 0, like any unusable number: the
    // reply is the state, not a refusal.
    for (const char* after : {"1e400", "-1e400", "123e4567"}) {
        const std::string r = reply(std::string("{\"after\":") + after + ",\"cmd\":\"state\"}");
        EXPECT_TRUE(r.starts_with("{\"serial\":1,\"view\":{")) << after << ": " << r;
    }
    // And an unknown key holding one is ignored with it.
    EXPECT_EQ(reply("{\"cmd\":\"show\",\"x\":[1e400]}"), "{\"ok\":true}");
    ASSERT_EQ(receiver.receive_until(now(), event), AppEventChannel::Receiver::Status::value);
    EXPECT_TRUE(std::holds_alternative<app_event::ShowWindow>(*event));
}

}  // namespace
}  // namespace velmora
