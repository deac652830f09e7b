// The agent's window processes: the rules that the user's asks follow, and
// the closing of a window: SIGTERM, and SIGKILL for one that has not ended
// 3 s later, with nobody waiting for it, so a stuck window never hangs the agent.
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "main/window_processes.h"
#include "procs/reaper.h"
#include "temp_dir.h"
#include "waiting.h"

namespace velmora::window_processes_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A stand-in window: a shell that sets its SIGTERM disposition, says so by
// writing its pid, then becomes a long sleep (which keeps the disposition).
std::filesystem::path stand_in(const TempDir& dir, const char* name, bool ignores_term) {
    const auto path = dir / name;
    std::ofstream(path) << "#!/bin/sh\n"
                        << (ignores_term ? "trap '' TERM\n" : "") << "echo $$ > '" << (dir / name).native()
                        << ".pid.tmp'\n"
                        << "mv '" << (dir / name).native() << ".pid.tmp' '" << (dir / name).native() << ".pid'\n"
                        << "exec sleep 600\n";
    ::chmod(path.c_str(), 0755);
    return path;
}

pid_t wait_for_pid(const std::filesystem::path& file) {
    pid_t pid = 0;
    return waiting::eventually([&] { return static_cast<bool>(std::ifstream(file) >> pid); }) ? pid : 0;
}

bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

// Gone and reaped: not even a zombie is left.
bool gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

TEST(CloseWindow, SigtermThenSigkillAfterThreeSecondsWithoutWaitingForIt) {
    for (const bool ignores_term : {false, true}) {
        const char* name = ignores_term ? "stubborn" : "obedient";
        SCOPED_TRACE(name);
        TempDir dir;
        WindowProcesses windows(BaseDir{dir.path(), false}, stand_in(dir, name, ignores_term));
        windows.open_window(WindowKind::Panel, std::nullopt);
        ASSERT_TRUE(windows.is_window_open(WindowKind::Panel));
        const pid_t pid = wait_for_pid(dir / (std::string(name) + ".pid"));
        ASSERT_GT(pid, 0);

        const auto asked = Clock::now();
        ASSERT_TRUE(windows.close_window(WindowKind::Panel));
        EXPECT_FALSE(windows.is_window_open(WindowKind::Panel));
        if (ignores_term) {
            // Its grace has not run out, and nothing waited for it.
            EXPECT_TRUE(running(pid));
            EXPECT_EQ(windows.closing(), 1u);
        }
        // The main loop's passes: each reaps what ended, and kills what
        // outlasted its grace, for the reaper to reap.
        ASSERT_TRUE(waiting::eventually([&] {
            windows.reap_windows();
            reap_adopted_children();
            return gone(pid);
        }));
        if (ignores_term) {
            EXPECT_GE(Clock::now() - asked, 3s);  // the whole grace
        }
        EXPECT_EQ(windows.closing(), 0u);
        // Closing what is not open does nothing.
        EXPECT_FALSE(windows.close_window(WindowKind::Panel));
    }
}

TEST(CloseWindow, AtQuitAStubbornWindowIsKilledAfterItsGraceAndLeftToTheReaper) {
    TempDir dir;
    WindowProcesses windows(BaseDir{dir.path(), false}, stand_in(dir, "stubborn", true));
    windows.open_window(WindowKind::Home, std::nullopt);
    const pid_t pid = wait_for_pid(dir / "stubborn.pid");
    ASSERT_GT(pid, 0);
    const auto asked = Clock::now();
    windows.close_all();
    EXPECT_GE(Clock::now() - asked, 3s);
    EXPECT_EQ(windows.closing(), 0u);
    // Killed: it ignores SIGTERM, so nothing else ends it.
    ASSERT_TRUE(waiting::eventually([&] {
        reap_adopted_children();
        return gone(pid);
    }));
}

// A stand-in for every kind: each start appends its pid to <kind>.pids.
std::filesystem::path kind_stand_in(const TempDir& dir) {
    const auto path = dir / "window";
    std::ofstream(path) << "#!/bin/sh\n"
                        << "echo $$ >> '" << dir.path().native() << "'/\"$2\".pids\n"
                        << "exec sleep 600\n";
    ::chmod(path.c_str(), 0755);
    return path;
}

std::vector<pid_t> starts(const TempDir& dir, const char* kind) {
    std::vector<pid_t> pids;
    std::ifstream in(dir / (std::string(kind) + ".pids"));
    for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
    return pids;
}

// Which windows are open, as setup/panel/home flags.
std::string open_set(WindowProcesses& windows) {
    std::string set;
    for (const WindowKind kind : {WindowKind::Setup, WindowKind::Panel, WindowKind::Home})
        if (windows.is_window_open(kind)) set += std::string(set.empty() ? "" : "+") + std::string(window_word(kind));
    return set.empty() ? "none" : set;
}

// Until `kind` has been started `count` times in all (each start writes
// its pid before the test goes on, so a window closed at once still counts).
bool started(const TempDir& dir, const char* kind, std::size_t count) {
    waiting::eventually([&] { return starts(dir, kind).size() >= count; });
    return starts(dir, kind).size() == count;
}

TEST(WindowRules, ShowAsksToggleReplaceAndGiveSetupPrecedence) {
    TempDir dir;
    WindowProcesses windows(BaseDir{dir.path(), false}, kind_stand_in(dir));
    const auto now = Clock::now();
    const std::pair<int, int> at{600, 20};

    windows.show_window();
    ASSERT_TRUE(started(dir, "home", 1));
    windows.show_window();
    EXPECT_EQ(open_set(windows), "home");

    windows.show_panel(at, now);
    ASSERT_TRUE(started(dir, "panel", 1));
    EXPECT_EQ(open_set(windows), "panel");
    windows.show_panel(at, now);
    EXPECT_EQ(open_set(windows), "none") << "the icon toggles the panel";
    // Closed by the agent, not by itself: a new ask opens it at once.
    EXPECT_FALSE(windows.panel_closed());
    windows.show_panel(at, now);
    ASSERT_TRUE(started(dir, "panel", 2));
    EXPECT_EQ(open_set(windows), "panel");

    windows.show_window();
    ASSERT_TRUE(started(dir, "home", 2));
    EXPECT_EQ(open_set(windows), "home");
    windows.show_setup();
    ASSERT_TRUE(started(dir, "setup", 1));
    EXPECT_EQ(open_set(windows), "setup");
    windows.show_panel(at, now);
    windows.show_window();
    windows.show_setup();
    EXPECT_EQ(open_set(windows), "setup") << "nothing opens over setup";
    windows.close_all();
    EXPECT_EQ(open_set(windows), "none");
    // Shown twice while open, started once: no start beyond those above.
    EXPECT_EQ(starts(dir, "home").size(), 2u);
    EXPECT_EQ(starts(dir, "panel").size(), 2u);
    EXPECT_EQ(starts(dir, "setup").size(), 1u);
}

// Only the user's ask to see the program brings an open window to the
// front: the icon's toggle and the engine's cue for setup never take the
// focus from what the user is doing.
TEST(WindowRules, ShowBringsTheOpenWindowToTheFrontInsteadOfStartingIt) {
    TempDir dir;
    std::vector<pid_t> raised;
    WindowProcesses windows(BaseDir{dir.path(), false}, kind_stand_in(dir), [&](pid_t pid) { raised.push_back(pid); });
    const std::pair<int, int> at{600, 20};

    windows.show_window();
    ASSERT_TRUE(started(dir, "home", 1));
    EXPECT_EQ(raised, std::vector<pid_t>{}) << "a window that starts shows by itself";
    windows.show_window();
    windows.show_window();
    EXPECT_EQ(raised, std::vector<pid_t>(2, starts(dir, "home").at(0)));

    windows.show_panel(at, Clock::now());
    ASSERT_TRUE(started(dir, "panel", 1));
    windows.show_window();  // the home window in place of the panel
    ASSERT_TRUE(started(dir, "home", 2));
    windows.show_panel(at, Clock::now());
    windows.show_panel(at, Clock::now());
    EXPECT_EQ(raised.size(), 2u) << "the icon toggles the panel and raises nothing";

    windows.show_setup();
    ASSERT_TRUE(started(dir, "setup", 1));
    windows.show_setup();
    EXPECT_EQ(raised.size(), 2u) << "the engine's cue does not take the focus";
    windows.show_window();
    EXPECT_EQ(open_set(windows), "setup");
    EXPECT_EQ(raised.size(), 3u);
    EXPECT_EQ(raised.back(), starts(dir, "setup").at(0));
    windows.close_all();
    EXPECT_EQ(starts(dir, "home").size(), 2u);
    EXPECT_EQ(starts(dir, "setup").size(), 1u);
}

TEST(WindowRules, APanelThatClosedItselfIsNotReopenedForHalfASecond) {
    TempDir dir;
    WindowProcesses windows(BaseDir{dir.path(), false}, kind_stand_in(dir));
    windows.show_panel(std::nullopt, Clock::now());
    ASSERT_TRUE(started(dir, "panel", 1));
    ASSERT_EQ(::kill(starts(dir, "panel").front(), SIGTERM), 0);  // it ends by itself
    ASSERT_TRUE(waiting::eventually([&] { return !windows.is_window_open(WindowKind::Panel); })) << "reaped";
    ASSERT_TRUE(windows.panel_closed());
    const auto closed = *windows.panel_closed();

    struct Case {
        std::chrono::milliseconds after;
        const char* expected;
    };
    for (const Case c : {Case{0ms, "none"}, Case{499ms, "none"}, Case{500ms, "panel"}}) {
        SCOPED_TRACE(c.after.count());
        windows.show_panel(std::nullopt, closed + c.after);
        EXPECT_EQ(open_set(windows), c.expected);
    }
    EXPECT_TRUE(started(dir, "panel", 2));
}

}  // namespace
}  // namespace velmora::window_processes_test
