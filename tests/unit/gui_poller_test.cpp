// The window's state poller against the stand-in agent on a real control
// socket: the request lines byte for byte, which Views it keeps, when it asks
// for a repaint, its count of failures in a row, and the serial it starts
// from on each new connection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "gui/window/poller.h"
#include "gui_fixtures.h"
#include "ipc/control_client.h"
#include "log/log.h"
#include "temp_dir.h"
#include "util/file_io.h"

namespace velmora::gui_poller_test {
namespace {

using namespace std::chrono_literals;
using fixtures::AgentEvent;
using fixtures::StandInAgent;

std::string state_line(std::uint64_t after) {
    return R"({"after":)" + std::to_string(after) +
           R"(,"cmd":"state"})"
           "\n";
}

Json reply(std::uint64_t serial, const std::string& computer) {
    return Json{{"serial", serial}, {"view", {{"computer", computer}}}};
}

// What the window would see: the View's `computer` at each repaint, and the
// View and flag at the end.
struct PollerRun {
    std::vector<std::string> seen_at_repaint;
    std::optional<View> final_view;
    std::uint64_t final_serial = 0;
    bool lost = false;
    int replies = 0;  // replies taken, and of them those parsed and decoded
    int decoded = 0;
    std::chrono::steady_clock::duration took{};
};

// The poller on a thread of its own, as the window runs it, until it ends.
class PollerThread {
public:
    PollerThread(const std::filesystem::path& socket, std::optional<std::chrono::milliseconds> pause)
        : start_(std::chrono::steady_clock::now()) {
        RepaintRequest repaint = [view = view_, seen = seen_, seen_mutex = seen_mutex_] {
            std::string computer = "(none)";
            {
                std::lock_guard lock(view->mutex);
                if (view->view) computer = view->view->computer;
            }
            std::lock_guard lock(*seen_mutex);
            seen->push_back(computer);
        };
        thread_ = std::thread([socket, pause, repaint, view = view_, lost = lost_, ended = ended_, counts = counts_] {
            if (pause)
                poll_state_for_window(socket, view, lost, repaint, *pause, counts.get());
            else
                poll_state_for_window(socket, view, lost, repaint);
            ended->store(true);
        });
    }
    PollerThread(const PollerThread&) = delete;
    PollerThread& operator=(const PollerThread&) = delete;
    ~PollerThread() {
        if (thread_.joinable()) thread_.join();
    }

    bool lost() const { return lost_->load(); }
    bool ended() const { return ended_->load(); }

    // Waits for the poller to end; what the window saw.
    PollerRun join() {
        thread_.join();
        PollerRun run;
        run.took = std::chrono::steady_clock::now() - start_;
        run.lost = lost_->load();
        run.replies = counts_->replies.load();
        run.decoded = counts_->decoded.load();
        std::lock_guard lock(view_->mutex);
        run.final_view = view_->view;
        run.final_serial = view_->serial;
        run.seen_at_repaint = *seen_;
        return run;
    }

private:
    std::shared_ptr<SharedView> view_ = std::make_shared<SharedView>();
    std::shared_ptr<std::atomic<bool>> lost_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<PollerCounts> counts_ = std::make_shared<PollerCounts>();
    std::shared_ptr<std::vector<std::string>> seen_ = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<std::mutex> seen_mutex_ = std::make_shared<std::mutex>();
    std::chrono::steady_clock::time_point start_;
    std::thread thread_;
};

PollerRun run_poller(const std::filesystem::path& socket, std::optional<std::chrono::milliseconds> pause) {
    return PollerThread(socket, pause).join();
}

// The same, for a poller that may hang on a hostile reply: past a guard
// the agent is stopped, which ends every attempt, so a hang shows as
// `ended_in_time` false instead of a test that never ends.
struct GuardedRun : PollerRun {
    bool ended_in_time = false;
};

GuardedRun run_poller_guarded(StandInAgent& agent, std::chrono::milliseconds pause) {
    GuardedRun run;
    PollerThread poller(agent.socket(), pause);
    run.ended_in_time = waiting::eventually([&] { return poller.ended(); }, 60s);
    if (!run.ended_in_time) agent.stop();
    static_cast<PollerRun&>(run) = poller.join();
    return run;
}

class GuiPoller : public fixtures::StandInAgentTest {
protected:
    GuiPoller() : StandInAgentTest("velmora-poller") {}
};

TEST_F(GuiPoller, KeepsEachNewSerialsViewAndDiscardsARepeatedOne) {
    // The second reply of each serial carries another View: the poller must
    // keep the first, since only a new serial means a change.
    StandInAgent stand_in = agent({{"state",
                                    {reply(3, "first"),
                                     reply(3, "first again"),
                                     reply(5, "second"),
                                     reply(5, "second again"),
                                     {{"vanish", true}}}}});
    const PollerRun run = run_poller(stand_in.socket(), 10ms);

    const std::vector<AgentEvent> expected{
        {"connect", 1, ""},
        {"request", 1, state_line(0)},
        {"request", 1, state_line(3)},
        {"request", 1, state_line(3)},
        {"request", 1, state_line(5)},
        {"request", 1, state_line(5)},
    };
    EXPECT_EQ(stand_in.events(), expected);
    // A repaint per new View, and one when the agent is lost; none for a
    // repeated serial.
    EXPECT_EQ(run.seen_at_repaint, (std::vector<std::string>{"first", "second", "second"}));
    EXPECT_TRUE(run.lost);
    ASSERT_TRUE(run.final_view);
    EXPECT_EQ(run.final_view->computer, "second");
    EXPECT_EQ(run.final_serial, 5u);              // the serial kept is the kept View's
    EXPECT_EQ(run.final_view->version, "1.0.5");  // the whole View was decoded
}

TEST_F(GuiPoller, ANewConnectionStartsAgainFromSerialZero) {
    // An agent that restarts counts from 1 again: the View under a serial
    // the old one already used is still new.
    StandInAgent stand_in = agent({{"state",
                                    {reply(5, "old agent"),
                                     {{"close", true}},
                                     reply(5, "new agent"),
                                     reply(5, "repeated"),
                                     {{"vanish", true}}}}});
    const PollerRun run = run_poller(stand_in.socket(), 10ms);

    const std::vector<AgentEvent> expected{
        {"connect", 1, ""},
        {"request", 1, state_line(0)},
        {"request", 1, state_line(5)},
        {"connect", 2, ""},
        {"request", 2, state_line(0)},
        {"request", 2, state_line(5)},
        {"request", 2, state_line(5)},
    };
    EXPECT_EQ(stand_in.events(), expected);
    EXPECT_EQ(run.seen_at_repaint, (std::vector<std::string>{"old agent", "new agent", "new agent"}));
    ASSERT_TRUE(run.final_view);
    EXPECT_EQ(run.final_view->computer, "new agent");
}

TEST_F(GuiPoller, DecodesOnlyAReplyWhoseBytesDifferFromTheLastOneOnItsConnection) {
    // At rest nearly every long poll ends with the same reply as the one
    // before: the poller must not parse and decode those again. A reply that
    // differs in any byte is decoded (and, under the same serial, still
    // discarded); on a new connection even the very same bytes are new,
    // since the poller starts again from serial 0 there.
    StandInAgent stand_in = agent({{"state",
                                    {reply(3, "first"),
                                     reply(3, "first"),
                                     reply(3, "first"),
                                     reply(3, "first again"),
                                     reply(3, "first again"),
                                     reply(4, "second"),
                                     {{"close", true}},
                                     reply(4, "second"),
                                     reply(4, "second"),
                                     {{"vanish", true}}}}});
    const PollerRun run = run_poller(stand_in.socket(), 10ms);

    const std::vector<AgentEvent> expected{
        {"connect", 1, ""},
        {"request", 1, state_line(0)},
        {"request", 1, state_line(3)},
        {"request", 1, state_line(3)},
        {"request", 1, state_line(3)},
        {"request", 1, state_line(3)},
        {"request", 1, state_line(3)},
        {"request", 1, state_line(4)},
        {"connect", 2, ""},
        {"request", 2, state_line(0)},
        {"request", 2, state_line(4)},
        {"request", 2, state_line(4)},
    };
    EXPECT_EQ(stand_in.events(), expected);
    EXPECT_EQ(run.replies, 8);
    // "first", "first again", "second", and "second" on the new connection.
    EXPECT_EQ(run.decoded, 4);
    EXPECT_EQ(run.seen_at_repaint, (std::vector<std::string>{"first", "second", "second", "second"}));
    ASSERT_TRUE(run.final_view);
    EXPECT_EQ(run.final_view->computer, "second");
    EXPECT_EQ(run.final_serial, 4u);
}

TEST_F(GuiPoller, EndsAtTheEleventhFailureInARowAndASuccessStartsTheCountAgain) {
    // Every way an answer can fail: no answer, a line that is no JSON, a
    // line cut off by the close, no View, bytes that are not UTF-8, a View
    // that breaks the input rules, a reply that is no object.
    const std::vector<Json> kinds{
        {{"close", true}},
        {{"raw", "not json\n"}},
        {{"raw", R"({"serial":9,"view":{"comp)"}, {"close", true}},
        {{"raw", "{\"serial\":9}\n"}},
        {{"raw_hex", "fffe0a"}},
        {{"raw", R"({"serial":9,"view":{"phase":"nonsense"}})"
                 "\n"}},
        {{"raw", "[]\n"}},
    };
    Json steps = Json::array();
    auto failures = [&](int count) {
        for (int i = 0; i < count; ++i) steps.push_back(kinds[i % kinds.size()]);
    };
    failures(10);
    steps.push_back(reply(1, "after ten"));
    failures(10);
    steps.push_back(reply(2, "after ten more"));
    failures(11);
    // Past the script every request is closed unanswered: a poller that
    // took any of the failures above for an answer would go on asking.
    StandInAgent stand_in = agent({{"state", steps}, {"then", "close"}});
    const PollerRun run = run_poller(stand_in.socket(), 10ms);

    const auto requests = stand_in.requests();
    EXPECT_EQ(requests.size(), 33u);
    // Each failure drops the connection; a success keeps it, so the request
    // after each success is the only one that carries a serial.
    EXPECT_EQ(stand_in.connections(), 31);
    int with_serial = 0;
    for (const auto& request : requests) {
        if (request.bytes == state_line(0)) continue;
        ++with_serial;
        EXPECT_TRUE(request.bytes == state_line(1) || request.bytes == state_line(2)) << request;
    }
    EXPECT_EQ(with_serial, 2);
    EXPECT_TRUE(run.lost);
    EXPECT_EQ(run.seen_at_repaint, (std::vector<std::string>{"after ten", "after ten more", "after ten more"}));
}

TEST_F(GuiPoller, PausesHalfASecondBetweenFailures) {
    StandInAgent stand_in = agent({{"state", Json::array()}, {"then", "close"}});
    const PollerRun run = run_poller(stand_in.socket(), std::nullopt);

    EXPECT_EQ(stand_in.requests().size(), 11u);
    EXPECT_EQ(stand_in.connections(), 11);
    EXPECT_TRUE(run.lost);
    EXPECT_EQ(run.seen_at_repaint, (std::vector<std::string>{"(none)"}));  // lost, with no View ever
    // Ten pauses, none after the last failure; a loose bound above only
    // catches a poller that never ends on its own.
    EXPECT_GE(run.took, 10 * 500ms);
    EXPECT_LT(run.took, 60s);
}

// A reply line of exactly `size` bytes, its "\n" included: a valid reply
// padded with blanks, which JSON allows after the value.
Json padded_reply(std::uint64_t serial, const std::string& computer, std::size_t size) {
    std::string line = reply(serial, computer).dump();
    line.resize(size - 1, ' ');
    return {{"raw", line + "\n"}};
}

TEST_F(GuiPoller, AnEndlessOversizedOrDrippedReplyIsOneFailedAttempt) {
    // Each hostile reply must end its attempt: a bounded read, a new
    // connection, and the next View taken as usual. A client without the
    // bounds would grow without end, take the long View, or wait on the
    // drip for good.
    struct Case {
        std::string name;
        Json step;
        bool taken;  // the View in it is kept
    };
    const std::vector<Case> cases{
        {"a line that never ends", {{"flood", "x"}}, false},
        {"one byte over the cap", padded_reply(7, "too long", max_reply_line + 1), false},
        {"exactly the cap", padded_reply(7, "just fits", max_reply_line), true},
        {"a byte every 0.2 s without end", {{"drip", "{\"serial\":7,"}, {"every", 0.2}, {"endless", true}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StandInAgent stand_in = agent({{"state", {c.step, reply(9, "next"), {{"vanish", true}}}}});
        const GuardedRun run = run_poller_guarded(stand_in, 10ms);
        ASSERT_TRUE(run.ended_in_time);
        if (c.taken) {
            // Taken on the same connection, which then asks past its serial.
            EXPECT_EQ(stand_in.connections(), 1);
            EXPECT_EQ(run.seen_at_repaint, (std::vector<std::string>{"just fits", "next", "next"}));
        } else {
            const std::vector<AgentEvent> expected{
                {"connect", 1, ""},
                {"request", 1, state_line(0)},
                {"connect", 2, ""},
                {"request", 2, state_line(0)},
                {"request", 2, state_line(9)},
            };
            EXPECT_EQ(stand_in.events(), expected);
            EXPECT_EQ(run.seen_at_repaint, (std::vector<std::string>{"next", "next"}));
        }
        EXPECT_TRUE(run.lost);
    }
}

TEST_F(GuiPoller, ADrippedReplyDoesNotHideThatTheAgentHasGone) {
    // The agent drips one reply and is gone meanwhile: the attempt ends at
    // the exchange's limit, and the window learns it is alone.
    // Gone, but the dripping connection stays open: only the limit ends it.
    StandInAgent stand_in =
        agent({{"state", {reply(1, "up"), {{"unlisten", true}, {"drip", " "}, {"every", 0.2}, {"endless", true}}}}});
    PollerThread poller(stand_in.socket(), 10ms);
    const bool noticed = waiting::eventually([&] { return poller.lost(); }, 60s);
    stand_in.stop();  // lets a poller that hangs on the drip end, so the test can report it
    poller.join();
    EXPECT_TRUE(noticed);
    EXPECT_EQ(stand_in.requests().size(), 2u);
    EXPECT_EQ(stand_in.connections(), 1);
}

// An exception inside the poller's work (here the first repaint, on the
// poller's own thread) does not end the window's process through
// std::terminate: it is logged, and the window learns that it has no agent
// to follow any more, as when the agent has gone.
TEST_F(GuiPoller, AnErrorInsideItsWorkIsLoggedAndTheWindowLetsTheAgentGo) {
    StandInAgent stand_in = agent({{"state", {reply(1, "first")}}});
    const auto log = dir_ / "window.log";
    set_log_file(log);
    auto view = std::make_shared<SharedView>();
    auto lost = std::make_shared<std::atomic<bool>>(false);
    auto repaints = std::make_shared<std::atomic<int>>(0);
    RepaintRequest repaint = [repaints] {
        if (repaints->fetch_add(1) == 0) throw std::bad_alloc();
    };
    std::thread poller([socket = stand_in.socket(), view, lost, repaint] {
        poll_state_for_window(socket, view, lost, repaint, 10ms);
    });
    poller.join();
    EXPECT_TRUE(lost->load());
    EXPECT_EQ(repaints->load(), 2);  // the one that failed, and the one that closes the window
    const std::string text = read_file(log).value_or("");
    EXPECT_TRUE(text.ends_with("] app: The window's state poller stopped on an unexpected error: std::bad_alloc\n"))
        << text;
}

TEST_F(GuiPoller, NoAgentAtAllIsLostAfterElevenAttempts) {
    // Nothing listens: every attempt fails at connecting.
    const PollerRun run = run_poller(dir_ / "nobody.sock", 10ms);
    EXPECT_TRUE(run.lost);
    EXPECT_FALSE(run.final_view);
    EXPECT_EQ(run.seen_at_repaint, (std::vector<std::string>{"(none)"}));
}

}  // namespace
}  // namespace velmora::gui_poller_test
