/*
 * Runs the engine thread's loop. Each turn waits on the inbox for at most the time engine_wait
 * allows, dispatches the one command it got, if any, through handle_command, and then runs
 * engine_pass for due timers (restart, retry, update check), the status file and the agent scan.
 * Handlers read phase and busy back from the SharedStatus snapshot rather than keeping copies.
 * They save settings right after each change. The loop ends when the channel disconnects or
 * quitting is set, and any child still held is stopped on the way out.
 */
#include "engine/engine.h"

#include <unistd.h>

#include <csignal>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/agent_scan.h"
#include "engine/app_events.h"
#include "engine/app_process.h"
#include "engine/package_folders.h"
#include "engine/publish.h"
#include "engine/setup.h"
#include "log/log.h"
#include "procs/proc_info.h"
#include "procs/tree.h"
#include "util/dev_timing.h"
#include "util/file_io.h"
#include "util/process_exit.h"
#include "util/std_output.h"

namespace velmora {

namespace {

using namespace std::chrono_literals;

// Both read the last published view, so a handler sees what the user was last shown, including
// changes made by earlier handlers in this thread.
Phase published_phase(const EngineState& state) { return state.shared->snapshot().view.phase; }
bool published_busy(const EngineState& state) { return state.shared->snapshot().view.busy; }

// Identical paths match at once; otherwise both are resolved with canonical, and a failure on
// either side counts as no match.
bool same_file_path(const fs::path& a, const fs::path& b) {
    if (a == b) return true;
    std::error_code ec1, ec2;
    const auto ra = fs::canonical(a, ec1), rb = fs::canonical(b, ec2);
    return !ec1 && !ec2 && ra == rb;
}

// Ends a sync application that an earlier agent of this base folder left
// running, but only one that is provably ours: our Node.js, our base folder.
void stop_leftover_child(EngineState& state) {
    // Each check that fails returns quietly, so a missing, unreadable or malformed file, or a
    // process that is not ours, is simply left alone.
    const fs::path file = join_path(state.base.path, "sync-app-child.json");
    const auto text = read_file(file);
    if (!text) return;
    auto value = parse_json(*text, DuplicateKeys::keep_last);
    if (!value || !value->is_object()) return;
    auto pid_value = value->find("pid");
    // Once the file holds an integer pid it is deleted before any further check, so a pid that
    // fails the checks below is not looked at again on a later start.
    if (pid_value == value->end() || !pid_value->is_number_integer()) return;
    ::unlink(file.c_str());
    // A pid outside the signed 32-bit range names no process.
    std::int64_t pid = 0;
    // Unsigned values are bounded before conversion, so one such as 4294967296 returns here
    // instead of being cast.
    if (pid_value->is_number_unsigned()) {
        if (pid_value->get<std::uint64_t>() > INT32_MAX) return;
        pid = static_cast<std::int64_t>(pid_value->get<std::uint64_t>());
    } else {
        pid = pid_value->get<std::int64_t>();
    }
    // Zero and negative pids are refused as well.
    if (pid <= 0 || pid > INT32_MAX) return;
    auto handle = ProcessHandle::open(static_cast<pid_t>(pid));
    // A process that has already ended needs no stopping.
    if (!handle || handle->has_ended()) return;
    const auto exe = process_exe(static_cast<pid_t>(pid));
    // Both the running executable and this base folder's node binary go through same_file_path, so
    // a link to the same file still matches.
    if (!exe || !same_file_path(*exe, node_binary(state.base.path))) return;
    const std::string base_text = path_text(state.base.path);
    bool names_base = false;
    // One argument must equal the base folder's path text exactly; a longer argument that merely
    // contains it does not count.
    for (const auto& arg : process_cmdline(static_cast<pid_t>(pid))) names_base = names_base || arg == base_text;
    if (!names_base) return;
    // Counted before the stop, only for the log line below.
    const size_t started = descendant_pids(static_cast<pid_t>(pid)).size();
    terminate_tree(*handle, app_stop_grace());
    log_app(fmt::format("Ended a Velmora Sync left from an earlier run: pid {} and {} process(es) it started", pid,
                        started));
}

// The user chose to stay disconnected: finish setup, never start the
// application. A failed setup is told like any other, with its retry.
void setup_only(EngineState& state) {
    // Success shows NotConnected with no detail; a failure goes through stop_with_error.
    auto ready = run_setup(state);
    if (ready)
        set_phase(*state.shared, Phase::NotConnected, std::nullopt);
    else
        stop_with_error(state, std::move(ready.error()));
}

// The interrupted swap is settled first, so that app_ready and restart_app below see the package
// actually on disk and the settings naming it.
void handle_start(EngineState& state, bool interactive) {
    restore_interrupted_swap(state.base.path);
    // Killed between the swap and the settings' update: the settings name
    // the package that was replaced.
    if (const auto installed = finish_interrupted_swap(state.base.path);
        installed && state.settings.sync_version != *installed) {
        state.settings.sync_version = *installed;
        save_settings(state.settings, state.base.path);
    }
    state.open_browser = state.interactive = interactive;
    // Ended before any start below, so a sync application left by an earlier agent does not run
    // beside the new one.
    stop_leftover_child(state);
    if (interactive && !app_ready(state)) state.shared->deliver(std::nullopt);
    // Being disconnected keeps the application from starting only when app_ready holds; otherwise
    // restart_app runs even for a disconnected user.
    if (state.settings.disconnected && app_ready(state))
        setup_only(state);
    else
        restart_app(state, interactive);
}

// Ignored while busy. An explicit connect clears the crash history and the replaced and attention
// flags, so earlier crashes do not count against this attempt.
void handle_connect(EngineState& state) {
    if (published_busy(state)) return;
    state.crash_times.clear();
    state.replaced_once = state.attention_notified = false;
    state.open_browser = true;
    if (state.settings.disconnected) {
        state.settings.disconnected = false;
        save_settings(state.settings, state.base.path);
    }
    // While approval is pending with a running child, only the approval link is opened again; the
    // child is not restarted.
    if (published_phase(state) == Phase::Approving && state.child)
        open_approval_link(state);
    else
        restart_app(state, true);
}

// "Ok(<exit code>)" or "Err(<error>)", for the log.
std::string debug_result(const SetupResult<NodeOutput>& result) {
    return result ? fmt::format("Ok({})", result->code) : fmt::format("Err({})", debug_text(result.error()));
}

// Returns without a word while busy or when the installed dist entry is missing.
void handle_disconnect(EngineState& state) {
    if (published_busy(state)) return;
    const fs::path entry = installed_dist_entry(state.base.path);
    std::error_code ec;
    if (!fs::exists(entry, ec)) return;
    SharedStatus& shared = *state.shared;
    // Busy is set before the child is stopped, so connect and disconnect commands that arrive
    // meanwhile return early until end_busy.
    set_busy(shared, true);
    const bool had_child = state.child.has_value();
    // Taken before stop_app changes the phase, so a failure can put back what the user saw.
    const View before = shared.snapshot().view;
    stop_app(state);
    set_phase(shared, Phase::Disconnecting, std::nullopt);
    // At most 120 seconds; on a timeout or quit run_node yields code -1, which the test below
    // treats as failure.
    auto result = run_node(state, {entry.native(), "sync", "--disconnect", "--base-dir", state.base.path.native()},
                           std::nullopt, 120, false);
    end_busy(state);
    if (result && result->code == 0) {
        state.settings.disconnected = true;
        save_settings(state.settings, state.base.path);
        state.open_browser = false;
        std::optional<std::string> detail;
        // Exit code 0 with this text in the output is a partial success: disconnected here, but
        // the account may still list the computer, so a detail says so.
        if (result->output.find("Could not remove this computer") != std::string::npos)
            detail =
                "This computer is disconnected, but your account may still list it. Open Velmora, go to Settings "
                "and press Remove next to it.";
        set_phase(shared, Phase::NotConnected, std::move(detail));
        notify(shared, "Disconnected", "This computer is no longer connected to your Velmora account.");
        return;
    }
    log_app("Disconnecting failed: " + debug_result(result));
    notify(shared, "Couldn't disconnect", "Could not disconnect. Check your internet connection, then try again.");
    // On failure a child that had been running is started again; with none, the earlier phase and
    // detail are published again.
    if (had_child)
        start_app(state);
    else
        set_phase(shared, before.phase, before.detail);
}

void handle_set_start_at_login(EngineState& state, bool on) {
    state.settings.start_at_login = on;
    save_settings(state.settings, state.base.path);
    // Published as on only when the desktop can start at login at all, whatever the saved setting.
    state.shared->publish([on](View& v) { v.start_at_login = v.can_start_at_login && on; });
    refresh_autostart(state);
}

void handle_uninstall(EngineState& state) {
    // Only when the published view allows an uninstall.
    if (!state.shared->snapshot().view.can_uninstall) return;
    stop_app(state);
    log_removing_app();
    if (state.desktop.remove_integration) state.desktop.remove_integration();
    // Set before exit_process, so when exit_process returns, as it can in tests, the next
    // engine_pass sees quitting and ends the loop.
    state.shared->quitting.store(true);
    state.exit_process(0);
}

}  // namespace

EngineState::EngineState(EngineChannel::Receiver inbox_, EngineChannel::Sender inbox_sender_, BaseDir base_,
                         Settings settings_, std::shared_ptr<SharedStatus> shared_, EngineClock clock_)
    : inbox(std::move(inbox_)),
      inbox_sender(std::move(inbox_sender_)),
      base(std::move(base_)),
      shared(std::move(shared_)),
      clock(std::move(clock_)),
      settings(std::move(settings_)) {
    // The first update check falls 15 s after start; the agent scan is due at once.
    const MonoTime now = clock.mono();
    update_at = now + 15s;
    agents_at = now;
    // Seeding both last readings makes the first pass see no wake.
    last_wall = clock.wall();
    last_mono = now;
    // The last line is written before; nothing may run after it (detached
    // threads, static destructors), so the process leaves at once.
    exit_process = [](int code) { leave_process(code); };
}

// With no update_autostart step, as in tests, nothing happens.
void refresh_autostart(const EngineState& state) {
    if (state.desktop.update_autostart) state.desktop.update_autostart(state.base, state.settings);
}

// Starts from child_poll_wait with a child, else 30 s, lowers it to the time left until each
// pending deadline (0 once passed), then raises it to at least 50 ms. Example: no child and
// retry_at 2 s ahead gives 2000 ms; a passed deadline gives 50 ms.
std::chrono::milliseconds engine_wait(const EngineState& state, MonoTime now) {
    std::chrono::milliseconds wait = state.child ? child_poll_wait() : std::chrono::milliseconds(30s);
    auto consider = [&](MonoTime deadline) {
        const auto left = deadline > now ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                                         : std::chrono::milliseconds(0);
        wait = std::min(wait, left);
    };
    if (state.restart_at) consider(*state.restart_at);
    if (state.retry_at) consider(*state.retry_at);
    consider(state.update_at);
    return std::max(wait, std::chrono::milliseconds(50));
}

void handle_command(EngineState& state, EngineCommand command) {
    // Connect and TryAgain both go to handle_connect.
    std::visit(
        [&](auto& c) {
            using C = std::decay_t<decltype(c)>;
            namespace ec = engine_command;
            if constexpr (std::is_same_v<C, ec::Start>)
                handle_start(state, c.interactive);
            else if constexpr (std::is_same_v<C, ec::Connect> || std::is_same_v<C, ec::TryAgain>)
                handle_connect(state);
            else if constexpr (std::is_same_v<C, ec::OpenApprovalLink>)
                open_approval_link(state);
            else if constexpr (std::is_same_v<C, ec::Disconnect>)
                handle_disconnect(state);
            else if constexpr (std::is_same_v<C, ec::SetStartAtLogin>)
                handle_set_start_at_login(state, c.on);
            else if constexpr (std::is_same_v<C, ec::CheckForUpdates>)
                check_for_updates(state, c.manual);
            else if constexpr (std::is_same_v<C, ec::InstallUpdate>)
                install_app_update(state);
            else if constexpr (std::is_same_v<C, ec::RescanAgents>) {
                // Forgets login_path and makes the scan due now, so the engine_pass that follows
                // this command runs scan_agents.
                state.login_path.reset();
                state.agents_at = state.clock.mono();
            } else if constexpr (std::is_same_v<C, ec::Uninstall>)
                handle_uninstall(state);
            else if constexpr (std::is_same_v<C, ec::ChildLine>)
                handle_child_line(state, c.generation, c.line);
            else if constexpr (std::is_same_v<C, ec::ChildExited>)
                handle_child_exit(state, c.generation, c.reason);
        },
        command);
}

bool engine_pass(EngineState& state) {
    // Checked first, so nothing else runs once a quit has begun.
    if (state.shared->quitting.load()) return false;

    const WallTime wall = state.clock.wall();
    const MonoTime now = state.clock.mono();
    // A wall clock set backwards counts as no advance, not a negative one.
    const auto wall_advance = wall > state.last_wall ? wall - state.last_wall : WallTime::duration::zero();
    const auto mono_advance = now - state.last_mono;
    state.last_wall = wall;
    state.last_mono = now;
    const auto slept = std::chrono::duration_cast<std::chrono::seconds>(wall_advance) -
                       std::chrono::duration_cast<std::chrono::seconds>(mono_advance);
    // The wake rule: the wall clock outrunning the monotonic clock by over 60 s means the machine
    // slept. Example: wall +600 s, monotonic +5 s logs "about 9 minutes" (595 / 60), moves the
    // update check to 30 s ahead and, when stopped, the retry to 20 s ahead.
    if (wall_advance - std::chrono::duration_cast<WallTime::duration>(mono_advance) > 60s) {
        log_app(fmt::format("Woke after about {} minutes", slept.count() / 60));
        state.update_at = now + 30s;
        if (published_phase(state) == Phase::Stopped) state.retry_at = now + 20s;
    }

    // The timer is cleared either way; the start happens only with no child and nothing busy.
    if (state.restart_at && *state.restart_at <= now) {
        state.restart_at.reset();
        if (!state.child && !published_busy(state)) start_app(state);
    }
    if (state.retry_at && *state.retry_at <= now) {
        state.retry_at.reset();
        // A retry applies only while still Stopped; it clears the crash history, and a
        // disconnected user gets setup only.
        if (published_phase(state) == Phase::Stopped) {
            log_app("Trying again");
            state.crash_times.clear();
            state.replaced_once = false;
            if (state.settings.disconnected)
                setup_only(state);
            else
                restart_app(state, state.open_browser);
        }
    }
    if (state.update_at <= now) {
        // The next check is scheduled 3300 s ahead before this one runs.
        state.update_at = now + 3300s;
        check_for_updates(state, false);
    }
    if (state.child) {
        const Phase phase = published_phase(state);
        // The status file is read only while a child is connecting, connected or reconnecting.
        if (phase == Phase::Connecting || phase == Phase::Connected || phase == Phase::Reconnecting)
            check_status_file(state);
    }
    // Compared against a fresh reading, so time spent in the steps above counts toward the scan
    // being due.
    if (state.agents_at <= state.clock.mono()) scan_agents(state);
    return true;
}

void engine_loop(EngineState& state) {
    for (;;) {
        std::optional<EngineCommand> command;
        const auto wait = engine_wait(state, state.clock.mono());
        // The deadline is built on the real steady clock while the wait comes from state.clock; a
        // timeout leaves command empty and the pass still runs.
        const auto got = state.inbox.receive_until(std::chrono::steady_clock::now() + wait, command);
        if (got == EngineChannel::Receiver::Status::disconnected) break;
        if (command) handle_command(state, std::move(*command));
        if (!engine_pass(state)) break;
    }
    // A child still held here is stopped on the way out, unless the quit path
    // has taken it (stop_app then only lets go of the record).
    stop_app(state);
}

// The engine thread owns `state` (the child record, timers, settings) and
// touches other threads' data only through SharedStatus.
void engine_thread_main(EngineState state) {
    // Nothing may unwind out of a thread's entry: that would abort the agent
    // without a word in its log. The agent cannot go on without its engine,
    // so the error is logged and the process ends as failed; a sync
    // application still running is stopped by the next start.
    try {
        engine_loop(state);
        return;
    } catch (const std::exception& e) {
        log_app(fmt::format("The engine stopped on an unexpected error: {}", e.what()));
    } catch (...) {
        log_app("The engine stopped on an unexpected error");
    }
    // Reached only when an exception escaped the loop.
    state.exit_process(exit_failed);
}

}  // namespace velmora
