// The agent's closing of a window process: SIGTERM, and SIGKILL for one
// that has not ended 3 s later, so a stuck window never hangs the agent.
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "gui/mod/windows.h"
#include "temp_dir.h"

namespace velmora {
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
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
        pid_t pid = 0;
        if (std::ifstream(file) >> pid) return pid;
        std::this_thread::sleep_for(10ms);
    }
    return 0;
}

TEST(CloseWindow, SigtermThenSigkillAfterThreeSeconds) {
    struct Case {
        const char* name;
        bool ignores_term;
        int ended_by;
    };
    for (const Case c : {Case{"obedient", false, SIGTERM}, Case{"stubborn", true, SIGKILL}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WindowProcesses windows(BaseDir{dir.path(), false}, stand_in(dir, c.name, c.ignores_term));
        windows.open_window(WindowKind::Panel, std::nullopt);
        ASSERT_TRUE(windows.is_window_open(WindowKind::Panel));
        const pid_t pid = wait_for_pid(dir / (std::string(c.name) + ".pid"));
        ASSERT_GT(pid, 0);

        const auto asked = Clock::now();
        const auto status = windows.close_window(WindowKind::Panel);
        const auto took = Clock::now() - asked;
        ASSERT_TRUE(status);
        EXPECT_EQ(status->signal, c.ended_by);
        if (c.ignores_term) {
            EXPECT_GE(took, 3s);  // the whole grace
        }
        EXPECT_LT(took, 30s);  // and not forever
        // Reaped: nothing of it is left, not even a zombie.
        EXPECT_FALSE(windows.is_window_open(WindowKind::Panel));
        EXPECT_EQ(::kill(pid, 0), -1);
        EXPECT_EQ(errno, ESRCH);
        // Closing what is not open does nothing.
        EXPECT_FALSE(windows.close_window(WindowKind::Panel));
    }
}

}  // namespace
}  // namespace velmora
