// One agent scan with 2,000 extra processes on the machine, side by side with
// `ps -e -o pid=,ppid=,comm=` on the same system. Both read every process's
// entry in /proc; the scan also reads the names of the sync application's
// descendants and tests the agents' executables along PATH.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "engine/agent_scan.h"
#include "engine/engine.h"
#include "procs/spawn.h"

using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

double median_ms(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int extra = argc > 1 ? std::atoi(argv[1]) : 2000;
    std::vector<Child> sleepers;
    for (int i = 0; i < extra; ++i) {
        Command command;
        command.program = "/bin/sleep";
        command.args = {"120"};
        auto child = spawn(command);
        if (!child) break;
        sleepers.push_back(std::move(*child));
    }
    // A stand-in sync application with a few descendants, like agents at work.
    Command app;
    app.program = "/bin/sh";
    app.args = {"-c", "sleep 120 & sleep 120 & sleep 120 & wait"};
    auto app_child = spawn(app);
    if (!app_child) return 1;
    ::usleep(200 * 1000);

    auto [sender, receiver] = EngineChannel::make();
    auto shared = std::make_shared<SharedStatus>(BaseDir{"/tmp", false}, View{}, sender);
    EngineState state(std::move(receiver), sender, BaseDir{"/tmp", false}, Settings{}, shared);
    state.login_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    AppChild record;
    record.pid = app_child->pid();
    state.child = std::move(record);

    std::vector<double> scan, ps;
    for (int round = 0; round < 15; ++round) {
        auto t0 = Clock::now();
        scan_agents(state);
        scan.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        t0 = Clock::now();
        if (std::system("ps -e -o pid=,ppid=,comm= > /dev/null") != 0) return 1;
        ps.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::printf("processes started: %zu extra\n", sleepers.size());
    std::printf("scan_agents                     median %8.2f ms\n", median_ms(scan));
    std::printf("ps -e -o pid=,ppid=,comm=       median %8.2f ms\n", median_ms(ps));
    app_child->signal_group(SIGKILL);
    for (pid_t pid : descendant_pids(app_child->pid())) ::kill(pid, SIGKILL);
    return 0;  // the Child owners kill and reap the sleepers
}
