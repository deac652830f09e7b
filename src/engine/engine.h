// The engine thread: owns the sync application, its settings and timers, and
// publishes what the user is told. Other threads reach it only through its
// command channel; everything here runs on the engine thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/updates.h"
#include "home/paths.h"
#include "procs/process_handle.h"
#include "status/messages.h"
#include "status/records.h"
#include "status/shared_status.h"
#include "util/unique_fd.h"

namespace velmora {

using MonoTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// The engine's two clocks; tests replace them to walk through minutes of
// timers at once.
struct EngineClock {
    std::function<MonoTime()> mono = [] { return std::chrono::steady_clock::now(); };
    std::function<WallTime()> wall = [] { return std::chrono::system_clock::now(); };
};

// A process seen under the sync application by the agent scan: the start
// time tells it apart from a later process that is given the same id.
struct SeenDescendant {
    std::uint64_t start_time = 0;
    std::string exe;
};

// The running sync application. The exit watcher thread alone holds the
// process itself; this is the engine's record of it.
struct AppChild {
    std::int32_t pid = 0;
    std::uint64_t start_time = 0;         // of `pid`, read before the exit watcher could reap it
    std::optional<ProcessHandle> handle;  // for stopping it without hitting a reused pid
    MonoTime started_at;
    // When its "Approved." line came: the wait for a first connection counts
    // from then, not from the start, since the minutes a user spends on the
    // approval page are not the connection being slow.
    std::optional<MonoTime> approved_at;
    UniqueFd stdin_pipe;                                 // never written; closed once the child has stopped
    std::map<std::int32_t, SeenDescendant> descendants;  // pid -> start time and executable, from the agent scan
};

// The two steps of the desktop integration that the engine takes. They
// belong to the agent above it (main/desktop.h), which hands them in; left
// empty, as in tests, the engine leaves the user's desktop files alone.
struct DesktopSteps {
    // Brings the autostart entry in line with the settings.
    std::function<void(const BaseDir&, const Settings&)> update_autostart;
    // Deletes what the self-install put in the user's folders.
    std::function<void()> remove_integration;
};

struct EngineState {
    EngineChannel::Receiver inbox;
    EngineChannel::Sender inbox_sender;  // cloned into the sync application's threads
    BaseDir base;
    std::shared_ptr<SharedStatus> shared;
    EngineClock clock;

    std::vector<MonoTime> crash_times;
    Settings settings;
    std::optional<std::string> approval_url;
    std::optional<std::string> login_path;
    std::optional<ReadyUpdate> ready_update;
    MonoTime update_at;
    MonoTime agents_at;
    WallTime last_wall;
    MonoTime last_mono;
    std::optional<AppChild> child;
    std::optional<MonoTime> restart_at;
    std::optional<MonoTime> retry_at;
    std::uint64_t generation = 0;
    bool open_browser = false;
    bool interactive = false;
    bool approved = false;
    bool connected_once = false;
    bool port_in_use = false;
    bool other_copy = false;
    bool replaced_once = false;
    bool attention_notified = false;

    std::vector<std::string> launch_args;  // this process's arguments, for a restart into an update

    // Ends the process after an uninstall or a self-update; replaced in tests.
    std::function<void(int)> exit_process;
    DesktopSteps desktop;

    EngineState(EngineChannel::Receiver inbox, EngineChannel::Sender inbox_sender, BaseDir base, Settings settings,
                std::shared_ptr<SharedStatus> shared, EngineClock clock = {});
};

// Brings the autostart entry in line with `state.settings`, through the
// agent's step.
void refresh_autostart(const EngineState& state);

// How long the loop may wait for a command before its next pass.
std::chrono::milliseconds engine_wait(const EngineState& state, MonoTime now);

// Handles one command (not the pass that follows it).
void handle_command(EngineState& state, EngineCommand command);

// One pass: quit test, wake rule, due restart/retry/update, status file,
// agent scan. False when the engine must end (quitting).
bool engine_pass(EngineState& state);

void engine_loop(EngineState& state);

// The body of the thread named "engine".
void engine_thread_main(EngineState state);

}  // namespace velmora
