// Engine rules that take minutes in real time, walked through with a clock
// the test moves by hand.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "build_config.h"
#include "engine/app_events.h"
#include "engine/app_process.h"
#include "engine/engine.h"
#include "engine/publish.h"
#include "engine/updates.h"
#include "env_guard.h"
#include "failing_calls.h"
#include "failing_pipes.h"
#include "home/desktop_paths.h"
#include "log/log.h"
#include "procs/proc_info.h"
#include "procs/spawn.h"
#include "small_tmpfs.h"
#include "temp_dir.h"
#include "util/file_io.h"
#include "util/std_output.h"
#include "waiting.h"

namespace velmora::engine_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct FakeClock {
    MonoTime mono = MonoTime() + 1000h;
    WallTime wall = WallTime() + std::chrono::seconds(1797000000);
    void advance(std::chrono::seconds d) {
        mono += d;
        wall += d;
    }
};

class EngineRules : public ::testing::Test {
protected:
    EngineRules() {
        base_ = fs::temp_directory_path() / ("velmora-engine-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(base_);
        fs::create_directories(base_);
        auto [sender, receiver] = EngineChannel::make();
        auto [events_sender, events_receiver] = AppEventChannel::make();
        events_ = std::make_unique<AppEventChannel::Receiver>(std::move(events_receiver));
        shared_ = std::make_shared<SharedStatus>(BaseDir{base_, false}, View{}, sender);
        shared_->install_notice_sink([this](std::optional<Notice> n) {
            if (n) notices_.push_back(n->title);
        });
        EngineClock clock{[this] { return clock_.mono; }, [this] { return clock_.wall; }};
        state_ = std::make_unique<EngineState>(std::move(receiver), sender, BaseDir{base_, false}, Settings{}, shared_,
                                               clock);
        // The PATH an agent scan or a Node.js command would ask the login
        // shell for: a folder of the test's own, so that no test runs the
        // developer's shell start-up files or sees their programs.
        fs::create_directories(base_ / "bin");
        state_->login_path = (base_ / "bin").native();
    }
    ~EngineRules() override { fs::remove_all(base_); }

    // A running child as far as the engine's records go.
    void give_child() {
        AppChild child;
        child.pid = 999999;
        child.started_at = clock_.mono;
        state_->child = std::move(child);
        ++state_->generation;
    }
    void child_exits() { handle_child_exit(*state_, state_->generation, "exit code 1"); }
    View view() const { return shared_->snapshot().view; }

    fs::path base_;
    FakeClock clock_;
    std::vector<std::string> notices_;
    std::unique_ptr<AppEventChannel::Receiver> events_;
    std::shared_ptr<SharedStatus> shared_;
    std::unique_ptr<EngineState> state_;
};

TEST_F(EngineRules, WaitComputation) {
    // update_at starts 15 s ahead, so it bounds the first waits.
    EXPECT_EQ(engine_wait(*state_, clock_.mono), 15s);
    state_->update_at = clock_.mono + 3000s;
    EXPECT_EQ(engine_wait(*state_, clock_.mono), 30s);
    give_child();
    EXPECT_EQ(engine_wait(*state_, clock_.mono), 2s);
    state_->restart_at = clock_.mono + 10ms;
    EXPECT_EQ(engine_wait(*state_, clock_.mono), 50ms);
    state_->restart_at = clock_.mono - 5s;
    EXPECT_EQ(engine_wait(*state_, clock_.mono), 50ms);
    state_->restart_at.reset();
    state_->retry_at = clock_.mono + 1200ms;
    EXPECT_EQ(engine_wait(*state_, clock_.mono), 1200ms);
}

TEST_F(EngineRules, RestartBackOffAndTheFifthEndStops) {
    const std::chrono::seconds expected[] = {2s, 4s, 8s, 16s};
    for (auto delay : expected) {
        give_child();
        child_exits();
        ASSERT_TRUE(state_->restart_at);
        EXPECT_EQ(*state_->restart_at - clock_.mono, delay);
        EXPECT_EQ(view().phase, Phase::Connecting);
        EXPECT_EQ(view().detail, "Starting again\u2026");
        EXPECT_FALSE(state_->child);
        EXPECT_EQ(shared_->child_pid.load(), 0);
        clock_.advance(30s);
    }
    give_child();
    child_exits();
    EXPECT_EQ(view().phase, Phase::Stopped);
    EXPECT_EQ(view().detail, "Velmora Sync keeps stopping. It tries again in 15 minutes; choose Try again to try now.");
    EXPECT_TRUE(state_->crash_times.empty());
    ASSERT_TRUE(state_->retry_at);
    EXPECT_EQ(*state_->retry_at - clock_.mono, 900s);
    EXPECT_EQ(notices_, std::vector<std::string>{"Velmora Sync needs your attention"});
}

TEST_F(EngineRules, OnlyEndsOfTheLastTenMinutesCount) {
    for (int i = 0; i < 4; ++i) {
        give_child();
        child_exits();
        clock_.advance(60s);
    }
    clock_.advance(370s);  // the first end is now 610 s old, the others under 600 s
    give_child();
    child_exits();
    EXPECT_EQ(view().phase, Phase::Connecting);
    ASSERT_TRUE(state_->restart_at);
    EXPECT_EQ(*state_->restart_at - clock_.mono, 16s);
}

// The restart policy alone, at the fake clock's now: earlier ends are given
// by their age in seconds at the moment of this end.
TEST(RestartPolicy, WhatTheApplicationReportedAndTheRecentEndsDecide) {
    struct Case {
        std::string name;
        ExitFacts facts;
        std::vector<int> ages;  // of the earlier ends
        AfterExit action;
        std::chrono::seconds delay;  // zero but for RestartAfterDelay
        std::vector<int> kept;       // ages of the ends remembered afterwards
    };
    const Case cases[] = {
        {"the first end", {}, {}, AfterExit::RestartAfterDelay, 2s, {0}},
        {"the second end", {}, {30}, AfterExit::RestartAfterDelay, 4s, {30, 0}},
        {"the fourth end", {}, {90, 60, 30}, AfterExit::RestartAfterDelay, 16s, {90, 60, 30, 0}},
        {"the fifth end within ten minutes", {}, {599, 60, 30, 10}, AfterExit::KeepsStopping, 0s, {}},
        {"an end exactly ten minutes old no longer counts",
         {},
         {600, 60, 30, 10},
         AfterExit::RestartAfterDelay,
         16s,
         {600, 60, 30, 10, 0}},
        {"old ends stay listed but do not count",
         {},
         {4000, 700, 601},
         AfterExit::RestartAfterDelay,
         2s,
         {4000, 700, 601, 0}},
        {"a replacement once made is no reason by itself",
         {.replaced_once = true},
         {},
         AfterExit::RestartAfterDelay,
         2s,
         {0}},
        {"the taken port comes first and the end is not counted",
         {.port_taken = true, .approving = true, .other_copy = true},
         {40, 30, 20, 10},
         AfterExit::PortTaken,
         0s,
         {40, 30, 20, 10}},
        {"an unfinished approval comes before another copy",
         {.approving = true, .other_copy = true},
         {10},
         AfterExit::ApprovalUnfinished,
         0s,
         {10}},
        {"another copy is answered by one replacement, even after four ends",
         {.other_copy = true},
         {40, 30, 20, 10},
         AfterExit::ReplaceOlderSetup,
         0s,
         {40, 30, 20, 10}},
        {"another copy after the replacement stops",
         {.other_copy = true, .replaced_once = true},
         {},
         AfterExit::OtherCopyAgain,
         0s,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        std::vector<MonoTime> ends;
        for (int age : c.ages) ends.push_back(clock.mono - std::chrono::seconds(age));
        const RestartDecision decision = restart_decision(c.facts, ends, clock.mono);
        EXPECT_EQ(decision.action, c.action);
        EXPECT_EQ(decision.delay, c.delay);
        std::vector<int> kept;
        for (MonoTime t : decision.crash_times)
            kept.push_back(static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(clock.mono - t).count()));
        EXPECT_EQ(kept, c.kept);
    }
}

TEST(RestartPolicy, TheCountStartsAfreshOnceTheLimitIsReached) {
    FakeClock clock;
    std::vector<MonoTime> ends;
    std::vector<std::string> seen;
    for (int i = 0; i < 7; ++i) {
        RestartDecision decision = restart_decision({}, std::move(ends), clock.mono);
        ends = std::move(decision.crash_times);
        if (decision.action == AfterExit::KeepsStopping) {
            seen.push_back("stop");
            clock.advance(900s);  // the retry after a stop
        } else {
            seen.push_back(std::to_string(decision.delay.count()) + " s");
            clock.advance(decision.delay + 10s);  // the restarted application lives ten seconds
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"2 s", "4 s", "8 s", "16 s", "stop", "2 s", "4 s"}));
}

TEST_F(EngineRules, ReportsOfAnOlderChildAreDropped) {
    give_child();
    const auto old = state_->generation;
    give_child();
    handle_child_exit(*state_, old, "exit code 1");
    EXPECT_TRUE(state_->child);
    handle_child_line(*state_, old, "Approved.");
    EXPECT_FALSE(state_->approved);
    handle_child_line(*state_, state_->generation, "  Approved.  ");
    EXPECT_TRUE(state_->approved);
}

TEST_F(EngineRules, AnEndWhileApprovingWaitsForTheUser) {
    give_child();
    EnvGuard env;
    env.set("VELMORA_SYNC_NO_BROWSER", "1");
    handle_child_line(*state_, state_->generation, "VELMORA_SYNC_APPROVE_URL http://127.0.0.1:34338/a");
    EXPECT_EQ(view().phase, Phase::Approving);
    child_exits();
    EXPECT_EQ(view().phase, Phase::NotConnected);
    EXPECT_EQ(view().detail, "The approval wasn't finished. Choose Connect to try again.");
    EXPECT_FALSE(state_->restart_at);
}

TEST_F(EngineRules, TheWaitForAFirstConnectionCountsFromTheApproval) {
    // A user who spends minutes on the approval page must not be told, right
    // after approving, that connecting takes longer than usual; 90 s after
    // the approval without a connection, they are. The same for a status
    // file that has no news and for one that names no cause.
    const std::string taking_longer = "This is taking longer than usual. Velmora Sync keeps trying.";
    EnvGuard env;
    env.set("VELMORA_SYNC_NO_BROWSER", "1");
    for (const char* status_file : {"", R"({"pid":999999,"status":"connecting"})"}) {
        SCOPED_TRACE(status_file);
        fs::remove_all(base_ / "userdata");
        if (*status_file) {
            fs::create_directories(base_ / "userdata");
            std::ofstream(base_ / "userdata" / "sync-status.json") << status_file;
        }
        give_child();
        state_->connected_once = false;
        handle_child_line(*state_, state_->generation, "VELMORA_SYNC_APPROVE_URL http://127.0.0.1:34338/a");
        clock_.advance(95s);
        handle_child_line(*state_, state_->generation, "Approved.");
        ASSERT_EQ(view().phase, Phase::Connecting);
        check_status_file(*state_);
        EXPECT_EQ(view().phase, Phase::Connecting);
        EXPECT_EQ(view().detail, std::nullopt);
        clock_.advance(90s);
        check_status_file(*state_);
        EXPECT_EQ(view().detail, std::nullopt);  // 90 s, not more than 90 s
        clock_.advance(1s);
        check_status_file(*state_);
        EXPECT_EQ(view().detail, taking_longer);

        // Without an approval the wait counts from the start, as before.
        give_child();
        set_phase(*shared_, Phase::Connecting, std::nullopt);
        clock_.advance(90s);
        check_status_file(*state_);
        EXPECT_EQ(view().detail, std::nullopt);
        clock_.advance(1s);
        check_status_file(*state_);
        EXPECT_EQ(view().detail, taking_longer);
    }
}

TEST_F(EngineRules, OfflineStopsRetrySoonWithoutANotice) {
    stop_and_retry(*state_, "No internet.", true);
    EXPECT_EQ(*state_->retry_at - clock_.mono, 60s);
    EXPECT_TRUE(notices_.empty());
    stop_and_retry(*state_, "Broken.", false);
    stop_and_retry(*state_, "Still broken.", false);
    EXPECT_EQ(notices_.size(), 1u);
    state_->attention_notified = false;  // what Connect and TryAgain do
    stop_and_retry(*state_, "Broken again.", false);
    EXPECT_EQ(notices_.size(), 2u);
}

TEST_F(EngineRules, WakeFromSleep) {
    std::ofstream(base_ / "bin" / "codex") << "#!/bin/sh\n";
    fs::permissions(base_ / "bin" / "codex", fs::perms::owner_all);
    engine_pass(*state_);
    // The first pass scanned the fixture's PATH.
    EXPECT_EQ(view().agents, (std::vector<Agent>{{"codex", "Codex", false}}));
    set_phase(*shared_, Phase::Stopped, std::string("x"));
    state_->retry_at = clock_.mono + 800s;
    clock_.wall += 600s;  // the wall clock ran on while the monotonic one slept
    clock_.advance(1s);
    engine_pass(*state_);
    EXPECT_EQ(state_->update_at - clock_.mono, 30s);
    EXPECT_EQ(*state_->retry_at - clock_.mono, 20s);
    // A wall clock set back is no wake.
    clock_.wall -= 3600s;
    state_->update_at = clock_.mono + 1000s;
    engine_pass(*state_);
    EXPECT_EQ(state_->update_at - clock_.mono, 1000s);
}

// ---------------------------------------------------------------------------
// Who stops the sync application

// The bound for anything another process must do.
const auto patience = waiting::scaled(20s);

// A real process in the place of the sync application or one of its
// descendants. With SIGTERM blocked, a SIGTERM sent to it stays pending,
// where the test sees it whether or not it came.
struct HeldProcess {
    Child child;
    ProcessIdentity id;
    UniqueFd out;  // kept open: a write to a closed pipe would end it

    static HeldProcess start(bool block_sigterm) {
        Command command;
        command.program = "python3";
        command.args = {"-c",
                        "import signal, sys, time\n"
                        "if sys.argv[1] == 'block': signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM])\n"
                        "print('ready', flush=True)\n"
                        "time.sleep(300)\n",
                        block_sigterm ? "block" : "plain"};
        command.stdin_mode = command.stderr_mode = Stdio::null;
        command.stdout_mode = Stdio::pipe;
        auto child = spawn(command);
        if (!child) throw std::runtime_error(child.error().message);
        UniqueFd out = child->take_stdout();
        std::string said;
        char c = 0;
        while (c != '\n') {
            const ssize_t n = ::read(out.get(), &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::runtime_error("the process never started: " + said);
            said += c;
        }
        auto stat = read_proc_stat(child->pid());
        if (!stat) throw std::runtime_error("no stat");
        const ProcessIdentity id{child->pid(), stat->start_time};
        return HeldProcess{std::move(*child), id, std::move(out)};
    }

    bool sigterm_pending() const {
        std::ifstream in("/proc/" + std::to_string(id.pid) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("ShdPnd:")) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
        return false;
    }
};

class ChildStop : public EngineRules {
protected:
    // `held` as the engine's running child, published for the quit path.
    void hold(const HeldProcess& held) {
        AppChild record;
        record.pid = held.id.pid;
        record.start_time = held.id.start_time;
        record.handle = held.child.handle();
        record.started_at = clock_.mono;
        state_->child = std::move(record);
        ++state_->generation;
        shared_->child_pid = held.id.pid;
        std::ofstream(base_ / "sync-app-child.json") << "{\"pid\":" << held.id.pid << "}";
    }
};

TEST_F(ChildStop, StopAppStopsTheChildOnlyWhenItTakesIt) {
    // Its own child: stopped, and the file removed.
    HeldProcess mine = HeldProcess::start(false);
    hold(mine);
    auto generation = state_->generation;
    stop_app(*state_);
    auto status = mine.child.wait_until(std::chrono::steady_clock::now() + patience);
    ASSERT_TRUE(status) << "not stopped";
    EXPECT_EQ(status->signal, SIGTERM) << "exit code " << status->code;
    EXPECT_EQ(shared_->child_pid.load(), 0);
    EXPECT_FALSE(fs::exists(base_ / "sync-app-child.json"));
    EXPECT_FALSE(state_->child);
    EXPECT_GT(state_->generation, generation);

    // A child the quit path has taken (it swaps the pid out after setting
    // `quitting`): the engine lets go of its record and leaves the stop,
    // and the file, to the quit path.
    HeldProcess taken = HeldProcess::start(true);
    hold(taken);
    generation = state_->generation;
    shared_->quitting = true;
    ASSERT_EQ(shared_->child_pid.exchange(0), taken.id.pid);
    stop_app(*state_);
    EXPECT_FALSE(taken.sigterm_pending()) << "signalled by a second stopper";
    EXPECT_FALSE(taken.child.has_ended());
    EXPECT_TRUE(fs::exists(base_ / "sync-app-child.json"));
    EXPECT_FALSE(state_->child);
    EXPECT_GT(state_->generation, generation);
}

TEST_F(ChildStop, TheEngineStopsItsChildOnTheWayOut) {
    HeldProcess held = HeldProcess::start(false);
    hold(held);
    shared_->quitting = true;
    shared_->wake_engine();
    engine_loop(*state_);
    auto status = held.child.wait_until(std::chrono::steady_clock::now() + patience);
    ASSERT_TRUE(status) << "the engine ended and left its child running";
    EXPECT_EQ(status->signal, SIGTERM) << "exit code " << status->code;
    EXPECT_EQ(shared_->child_pid.load(), 0);
    EXPECT_FALSE(state_->child);
}

TEST_F(ChildStop, AChildsExitEndsOnlyTheDescendantsSeenThen) {
    // The agent scan recorded one descendant; when the child ends by itself,
    // that process gets SIGTERM, but only if it is still the process seen
    // (same start time) and only if the engine, not the quit path, took the child.
    struct Case {
        const char* name;
        bool same_start_time;
        bool quit_took_it;
        bool signalled;
    };
    const Case cases[] = {
        {"the process seen", true, false, true},
        {"another process given the same id", false, false, false},
        {"the quit path took the child", true, true, false},
    };
    for (const Case& c : cases) {
        HeldProcess descendant = HeldProcess::start(true);
        const auto exe = process_exe(descendant.id.pid);
        ASSERT_TRUE(exe);
        give_child();
        state_->child->descendants[descendant.id.pid] =
            SeenDescendant{descendant.id.start_time + (c.same_start_time ? 0 : 1), exe->native()};
        shared_->child_pid = c.quit_took_it ? 0 : state_->child->pid;
        shared_->quitting = c.quit_took_it;
        child_exits();
        EXPECT_EQ(descendant.sigterm_pending(), c.signalled) << c.name;
        EXPECT_FALSE(state_->child) << c.name;
        EXPECT_EQ(shared_->child_pid.load(), 0) << c.name;
    }
}

TEST(ChildStopProtocol, ExactlyOneThreadTakesTheStop) {
    // The engine publishing a child it has just started, against the quit
    // path setting `quitting` and swapping the pid out, at the same moment:
    // in every round exactly one of them must end up stopping the child.
    auto [sender, receiver] = EngineChannel::make();
    SharedStatus shared(BaseDir{"/nonexistent", false}, View{}, sender);
    constexpr int rounds = 5000;
    std::barrier sync(2);
    std::atomic<bool> engine_took{false}, quit_took{false};
    int wrong = 0;
    std::thread quit([&] {
        for (int i = 0; i < rounds; ++i) {
            sync.arrive_and_wait();
            shared.quitting.store(true);
            quit_took = shared.child_pid.exchange(0) != 0;
            sync.arrive_and_wait();
            sync.arrive_and_wait();  // the round is checked and reset
        }
    });
    for (int i = 0; i < rounds; ++i) {
        sync.arrive_and_wait();
        engine_took = publish_child_pid(shared, ProcessIdentity{4242, 1}) && take_child_stop(shared);
        sync.arrive_and_wait();
        if (engine_took.load() == quit_took.load()) ++wrong;
        shared.quitting = false;
        shared.child_pid = 0;
        sync.arrive_and_wait();
    }
    quit.join();
    EXPECT_EQ(wrong, 0) << "rounds in which no thread, or both, stopped the child";
}

TEST_F(EngineRules, TheTreeMarkIsInEveryNodeCommand) {
    // The mark by which orphans of the sync application are told apart from
    // other orphans must be what node_command really gives.
    state_->login_path = "/usr/bin";
    const Command command = node_command(*state_, {"script.mjs"}, std::nullopt, false);
    for (const std::string& entry : node_tree_marker(base_))
        EXPECT_NE(std::find(command.env->begin(), command.env->end(), entry), command.env->end()) << entry;
}

// ---------------------------------------------------------------------------
// Lifetimes

TEST_F(EngineRules, RunNodeReportsAPipeThatCannotBeMade) {
    // Node.js here only records that it was started.
    const fs::path node = node_binary(base_);
    fs::create_directories(node.parent_path());
    std::ofstream(node) << "#!/bin/sh\n: > \"" << (base_ / "started").native() << "\"\n";
    fs::permissions(node, fs::perms(0755));
    state_->login_path = "/usr/bin";
    // run_node makes three pipes (its own and the two for the output);
    // whichever cannot be made, the failure is told with the engine's
    // sentence and nothing is left running.
    for (int nth = 1; nth <= 3; ++nth) {
        SetupResult<NodeOutput> result = NodeOutput{};
        {
            FailingPipes failing(nth);
            result = run_node(*state_, {"script.mjs", "ci"}, std::nullopt, 30, true);
        }
        ASSERT_FALSE(result) << nth;
        EXPECT_EQ(result.error().detail, "starting Node.js: pipe2: Too many open files") << nth;
        EXPECT_EQ(result.error().plain,
                  "Setup could not finish. Velmora Sync tries again by itself; choose Try again to try now.")
            << nth;
        EXPECT_FALSE(fs::exists(base_ / "started")) << nth;
    }
    auto ran = run_node(*state_, {"script.mjs", "ci"}, std::nullopt, 30, true);
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->code, 0);
    EXPECT_TRUE(fs::exists(base_ / "started"));
}

// An exception on the engine thread while a Node.js command runs (here from
// its first look at the clock, after the collectors started) goes on to the
// engine thread's entry; the collectors, which use run_node's buffer, are
// stopped and joined on the way, and the command is ended, however long it
// would have run.
TEST_F(EngineRules, RunNodeJoinsItsCollectorsWhenAnExceptionLeavesIt) {
    const fs::path node = node_binary(base_);
    fs::create_directories(node.parent_path());
    // It prints, then keeps its output open: the collectors are not done
    // until they are told to stop.
    std::ofstream(node) << "#!/bin/sh\necho started\nexec sleep 600\n";
    fs::permissions(node, fs::perms(0755));
    state_->login_path = "/usr/bin";
    state_->clock.mono = []() -> MonoTime { throw std::bad_alloc(); };
    EXPECT_THROW(run_node(*state_, {"script.mjs", "ci"}, std::nullopt, 30, true), std::bad_alloc);
}

std::string sha256_hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

// This copy runs from the installed AppImage; `ready` gives it a new version
// (a shell script), downloaded and checked.
class AppUpdateInstall : public EngineRules {
protected:
    AppUpdateInstall() {
        env_.set("XDG_DATA_HOME", (base_ / "data").native());
        const fs::path installed = installed_appimage_path();
        fs::create_directories(installed.parent_path());
        std::ofstream(installed) << "old";
        env_.set("APPIMAGE", installed.native());
        state_->exit_process = [this](int code) { exit_code_ = code; };  // returns, unlike the real exit
    }
    void ready(const std::string& script) {
        const fs::path download = base_ / "velmora-sync-9.9.9.AppImage";
        std::ofstream(download) << script;
        state_->ready_update = ReadyUpdate{"9.9.9", download, sha256_hex(script)};
    }

    EnvGuard env_;
    std::optional<int> exit_code_;
};

TEST_F(AppUpdateInstall, TheNewVersionRunsOnWhenTheExitReturns) {
    // The new version runs until the test lets it finish, then says so.
    ready("#!/bin/sh\nwhile [ ! -e \"" + (base_ / "release").native() + "\" ]; do sleep 0.05; done\n: > \"" +
          (base_ / "finished").native() + "\"\n");
    install_app_update(*state_);
    ASSERT_EQ(exit_code_, 0);
    std::ofstream(base_ / "release") << "";
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!fs::exists(base_ / "finished") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(fs::exists(base_ / "finished")) << "the new version was killed when the engine went on";
}

// When the new version cannot be handed to a reaper (no thread can start),
// it is ended, so this copy must not leave: it says why and runs on.
TEST_F(AppUpdateInstall, ANewVersionThatCannotBeHandedOverKeepsThisCopyRunning) {
    const fs::path log = base_ / "logs" / "sync.log";
    set_log_file(log);
    ready("#!/bin/sh\nexec sleep 600\n");  // it would wait for this copy's lock
    {
        // spawn() starts no thread: the first one is the reaper's.
        FailingThreadStarts failing(1);
        install_app_update(*state_);
    }
    EXPECT_FALSE(exit_code_);
    EXPECT_FALSE(shared_->quitting.load());
    EXPECT_FALSE(state_->ready_update);
    EXPECT_EQ(view().update, UpdateState::Failed);
    const std::string text = read_file(log).value_or("");
    EXPECT_NE(text.find("] app: Could not install the new version: could not start the new version: start a thread: "
                        "Resource temporarily unavailable\n"),
              std::string::npos)
        << text;
}

TEST(ApprovalUrl, Shapes) {
    const std::pair<const char*, bool> cases[] = {
        {"http://127.0.0.1:34338", true},
        {"http://127.0.0.1:34338/approve?code=a&b=c", true},
        {"http://127.0.0.1:1/", true},
        {"http://127.0.0.1:", false},
        {"http://127.0.0.1:34338 and more", false},
        {"http://127.0.0.1:34338?x", false},
        {"http://127.0.0.1:34338/a\u00a0b", false},
        {"https://127.0.0.1:34338", false},
        {"http://localhost:34338", false},
    };
    for (auto [text, ok] : cases) EXPECT_EQ(is_approval_url(text), ok) << text;
}

TEST(CheckedAt, FixedPositions) {
    EXPECT_EQ(parse_checked_at("1970-01-01T00:00:00Z"), 0);
    EXPECT_EQ(parse_checked_at("2026-11-20T04:24:05.123+02:00"), 1795148645);
    EXPECT_EQ(parse_checked_at("2026/11/20 04:24:05"), 1795148645);  // separators are not looked at
    EXPECT_EQ(parse_checked_at("2000-02-30T00:00:00Z"), parse_checked_at("2000-03-01T00:00:00Z"));
    EXPECT_FALSE(parse_checked_at("2026-11-20T04:24"));
    EXPECT_FALSE(parse_checked_at("2026-1a-20T04:24:05Z"));
}

TEST(StatusVerdicts, Table) {
    const std::int64_t now = 1795148645;  // 2026-11-20T04:24:05Z
    struct Case {
        const char* text;
        StatusVerdict verdict;
    };
    const Case cases[] = {
        {"{\"pid\":42,\"status\":\"reachable\",\"checkedAt\":\"2026-11-20T04:24:00Z\"}", StatusVerdict::Reachable},
        {"{\"pid\":42,\"status\":\"reachable\",\"checkedAt\":\"2026-11-20T04:21:34Z\"}", StatusVerdict::Stale},
        {"{\"pid\":42,\"status\":\"reachable\",\"checkedAt\":\"2026-11-20T04:21:35Z\"}", StatusVerdict::Reachable},
        {"{\"pid\":42,\"status\":\"reachable\"}", StatusVerdict::Reachable},
        {"{\"pid\":42,\"status\":\"reachable\",\"checkedAt\":\"garbage\"}", StatusVerdict::Reachable},
        {"{\"pid\":42,\"status\":\"reachable\",\"checkedAt\":\"2030-01-01T00:00:00Z\"}", StatusVerdict::Reachable},
        {"{\"pid\":42,\"status\":\"offline\",\"cause\":\"timeout\"}", StatusVerdict::NotReachable},
        {"{\"pid\":43,\"status\":\"reachable\"}", StatusVerdict::Unknown},
        {"{\"status\":\"reachable\"}", StatusVerdict::Unknown},
        {"{\"pid\":42,\"status\":\"reachable\"", StatusVerdict::Unknown},
    };
    for (const auto& c : cases) {
        std::optional<std::string> cause;
        EXPECT_EQ(status_verdict(std::string_view(c.text), 42, now, cause), c.verdict) << c.text;
    }
    std::optional<std::string> cause;
    EXPECT_EQ(status_verdict(std::nullopt, 42, now, cause), StatusVerdict::Unknown);
    status_verdict(std::string_view("{\"pid\":42,\"status\":\"x\",\"cause\":\"dns_failed\"}"), 42, now, cause);
    EXPECT_EQ(cause, "dns_failed");
}

TEST_F(EngineRules, SetPhaseAndProgressPublishOnlyRealChanges) {
    set_phase(*shared_, Phase::Connecting, std::string("a"));
    const auto serial = shared_->snapshot().serial;
    set_phase(*shared_, Phase::Connecting, std::string("a"));
    EXPECT_EQ(shared_->snapshot().serial, serial);
    set_progress(*shared_, "Downloading", 5);
    EXPECT_EQ(shared_->snapshot().serial, serial);  // not while connecting
    set_phase(*shared_, Phase::SettingUp, std::nullopt);
    set_progress(*shared_, "Downloading", 5);
    EXPECT_EQ(view().percent, 5);
    set_phase(*shared_, Phase::SettingUp, std::string("Unpacking"));
    EXPECT_FALSE(view().percent);
    shared_->publish([](View& v) {
        v.approval_url = "http://127.0.0.1:34338";
        v.approval_opened = true;
    });
    set_phase(*shared_, Phase::Approving, std::nullopt);
    EXPECT_TRUE(view().approval_url);
    set_phase(*shared_, Phase::Connecting, std::nullopt);
    EXPECT_FALSE(view().approval_url);
    EXPECT_FALSE(view().approval_opened);
}

TEST(SetupErrors, FromIo) {
    const SetupError full = setup_error_from_io("unpacking Node.js", Error{"write x: No space left on device", ENOSPC});
    EXPECT_EQ(full.plain, "This computer is out of disk space. Free up some space, then choose Try again.");
    EXPECT_EQ(full.detail, "unpacking Node.js: write x: No space left on device");
    EXPECT_FALSE(full.offline);
    EXPECT_EQ(setup_error_from_io("x", Error{"gone", ENOENT}).plain,
              "Setup could not finish. Velmora Sync tries again by itself; choose Try again to try now.");
}

TEST_F(EngineRules, SaveSettingsReplacesTheFileAndNeverFails) {
    save_settings(Settings{true, false, "1.2.3", std::nullopt}, base_);
    std::ifstream in(base_ / "sync-app.json");
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, settings_file_text(Settings{true, false, "1.2.3", std::nullopt}));
    EXPECT_FALSE(fs::exists(base_ / "sync-app.json.tmp"));
    save_settings(Settings{}, "/proc/no/such/folder");  // nothing to see, nothing thrown
}

// A Disconnect saved on a full disk: the log says why it was not saved, the
// file keeps what it said (no half-written copy is left taking space), and
// the engine's settings, which it keeps, are what the next save writes.
TEST(SaveSettings, AFailureIsLoggedAndTheNextSaveWritesWhatTheEngineHolds) {
    SmallTmpfs disk(64 * 1024);
    SKIP_WITHOUT_TMPFS(disk);
    TempDir logs;
    const fs::path log = logs / "sync.log";
    set_log_file(log);
    const fs::path base = disk / "base";
    const Settings before{true, false, "1.2.3", std::nullopt};
    save_settings(before, base);
    ASSERT_EQ(read_file(base / "sync-app.json"), settings_file_text(before));
    {
        // Whatever space is left goes to this file.
        std::ofstream filler(disk / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {}
    }
    const Settings disconnected{true, true, "1.2.3", std::nullopt};
    save_settings(disconnected, base);
    const std::string text = read_file(log).value_or("");
    EXPECT_NE(text.find("] app: Could not save the settings: "), std::string::npos) << text;
    EXPECT_NE(text.find("sync-app.json.tmp: No space left on device\n"), std::string::npos) << text;
    EXPECT_EQ(read_file(base / "sync-app.json"), settings_file_text(before));
    EXPECT_FALSE(fs::exists(base / "sync-app.json.tmp"));

    fs::remove(disk / "filler");
    fs::remove(log);
    save_settings(disconnected, base);
    EXPECT_EQ(read_file(base / "sync-app.json"), settings_file_text(disconnected));
    EXPECT_FALSE(fs::exists(log)) << read_file(log).value_or("");
}

// The autostart entry and the uninstall are the agent's steps, handed to the
// engine: a change of the setting reaches the first with the new value, an
// uninstall runs the second before the process ends, and without them the
// engine still does the rest.
TEST_F(EngineRules, TheAgentsDesktopStepsRunOnTheirCommands) {
    std::vector<std::pair<fs::path, std::optional<bool>>> autostarts;
    int removals = 0;
    std::optional<int> exit_code;
    state_->exit_process = [&](int code) { exit_code = code; };  // returns, unlike the real exit
    state_->shared->publish([](View& v) { v.can_uninstall = true; });

    handle_command(*state_, engine_command::SetStartAtLogin{false});
    handle_command(*state_, engine_command::Uninstall{});
    EXPECT_EQ(state_->settings.start_at_login, false);
    EXPECT_EQ(exit_code, 0);

    state_->desktop = {.update_autostart =
                           [&](const BaseDir& base, const Settings& settings) {
                               autostarts.emplace_back(base.path, settings.start_at_login);
                           },
                       .remove_integration = [&] { ++removals; }};
    exit_code.reset();
    state_->shared->quitting.store(false);
    handle_command(*state_, engine_command::SetStartAtLogin{true});
    ASSERT_EQ(autostarts.size(), 1u);
    EXPECT_EQ(autostarts[0].first, base_);
    EXPECT_EQ(autostarts[0].second, true);
    EXPECT_EQ(removals, 0);
    handle_command(*state_, engine_command::Uninstall{});
    EXPECT_EQ(removals, 1);
    EXPECT_EQ(exit_code, 0);
}

TEST_F(EngineRules, NodeCommandEnvironment) {
    EnvGuard env;
    env.set("APPIMAGE", "/x.AppImage");
    env.set("OWD", "/");
    env.set("NODE_OPTIONS", "--max-old-space-size=100 --use-openssl-ca");
    env.set("VELMORA_HOSTED_APP_URL", "https://hosted.example");
    state_->login_path = "/login/bin:/usr/bin";
    const Command first = node_command(*state_, {"script.mjs", "ci"}, fs::path("/pkg"), true);
    const Command last = node_command(*state_, {"script.mjs"}, std::nullopt, false);
    auto get = [](const Command& c, const std::string& name) -> std::optional<std::string> {
        for (const auto& e : *c.env)
            if (e.starts_with(name + "=")) return e.substr(name.size() + 1);
        return std::nullopt;
    };
    const std::string bin = (base_ / "runtime" / ("node-v26.13.1-linux-" + std::string(build::arch)) / "bin").native();
    EXPECT_EQ(get(first, "PATH"), bin + ":/login/bin:/usr/bin");
    EXPECT_EQ(get(last, "PATH"), "/login/bin:/usr/bin:" + bin);
    EXPECT_EQ(first.cwd, fs::path("/pkg"));
    EXPECT_EQ(last.cwd, base_);
    EXPECT_EQ(get(last, "ZORVEK_HOSTED_APP_URL"), "https://hosted.example");
    EXPECT_EQ(get(last, "ZORVEK_HOME"), base_.native());
    EXPECT_FALSE(get(last, "APPIMAGE"));
    EXPECT_FALSE(get(last, "OWD"));
    EXPECT_FALSE(get(last, "NODE_USE_SYSTEM_CA"));
    EXPECT_EQ(get(last, "NODE_OPTIONS"), "--max-old-space-size=100 --use-openssl-ca");
    env.unset("NODE_OPTIONS");
    EXPECT_EQ(get(node_command(*state_, {"s"}, std::nullopt, false), "NODE_USE_SYSTEM_CA"), "1");
    EXPECT_EQ(first.program,
              (base_ / "runtime" / ("node-v26.13.1-linux-" + std::string(build::arch)) / "bin/node").native());
}

// An exception that escapes the engine's work is caught at the thread's
// entry: the log says what it was, in one line, and the agent ends as failed
// instead of aborting without a word.
TEST_F(EngineRules, AnExceptionReachingTheThreadsEntryIsLoggedAndEndsTheAgent) {
    const fs::path log = base_ / "logs" / "sync.log";
    set_log_file(log);
    const std::pair<std::function<MonoTime()>, std::string> cases[] = {
        {[]() -> MonoTime { throw std::runtime_error("the clock is gone"); },
         "] app: The engine stopped on an unexpected error: the clock is gone\n"},
        {[]() -> MonoTime { throw 42; }, "] app: The engine stopped on an unexpected error\n"},
    };
    for (const auto& [clock, line] : cases) {
        fs::remove(log);
        auto [sender, receiver] = EngineChannel::make();
        EngineState state(std::move(receiver), sender, BaseDir{base_, false}, Settings{}, shared_);
        std::optional<int> exit_code;
        state.exit_process = [&](int code) { exit_code = code; };  // returns, unlike the real exit
        // The loop's first look at the clock throws.
        state.clock.mono = clock;
        engine_thread_main(std::move(state));
        EXPECT_EQ(exit_code, exit_failed) << line;
        const std::string text = read_file(log).value_or("");
        EXPECT_TRUE(text.ends_with(line)) << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    }
}

}  // namespace
}  // namespace velmora::engine_test
