/*
 * Turns the sync application's output lines, its exit and its status file into engine phases and
 * notices. handle_child_line reads each line: an approval link moves the view to Approving, and
 * other lines set the computer name or the approved, port_in_use and other_copy flags.
 * handle_child_exit later reads those flags through exit_facts and restart_decision, then
 * act_on_exit carries out the choice. check_status_file reads sync-status.json through
 * status_verdict and moves between Connecting, Reconnecting and Connected. handle_child_line and
 * handle_child_exit ignore any event whose generation is not state.generation, so a former child's
 * lines and exit change nothing.
 */
#include "engine/app_events.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <fmt/format.h>

#include "engine/app_process.h"
#include "engine/engine.h"
#include "engine/publish.h"
#include "engine/setup.h"
#include "engine/sync_package.h"
#include "log/log.h"
#include "procs/open_url.h"
#include "procs/proc_info.h"
#include "util/file_io.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

namespace velmora {

namespace {

using namespace std::chrono_literals;

// Shown while a connection that once worked is lost. It is also the text for any status cause that
// cause_text does not know.
constexpr std::string_view still_connecting = "Still connecting. Velmora Sync keeps trying by itself.";
// Shown only once the child has run 90 s past its start, or past its approval, without a first
// connection.
constexpr std::string_view taking_longer = "This is taking longer than usual. Velmora Sync keeps trying.";

bool has_white_space(std::string_view text) {
    // The position moves only through next_code_point, which reads one code point at pos and moves
    // pos past it.
    for (size_t pos = 0; pos < text.size();) {
        if (is_unicode_space(next_code_point(text, pos))) return true;
    }
    return false;
}

void take_approval_link(EngineState& state, const std::string& url) {
    SharedStatus& shared = *state.shared;
    // A link the child repeats while already Approving returns here. This keeps the browser from
    // opening again and the notice from being sent twice.
    if (shared.snapshot().view.phase == Phase::Approving && state.approval_url == url) return;
    state.approval_url = url;
    // One change, so no reader ever sees Approving without its link.
    set_phase(shared, Phase::Approving, std::nullopt, [&](View& v) { v.approval_url = url; });
    // open_browser is cleared after an unfinished approval. A new link then only sends a notice
    // instead of opening the browser.
    if (state.open_browser) {
        open_approval_link(state);
        notify(shared, "Approve in your browser", "Sign in to Velmora and press Connect.");
    } else {
        notify(shared, "Velmora Sync isn't connected", "Open Velmora Sync and choose Connect.");
    }
}

// Whether this agent could listen on the approval port itself.
bool approval_port_free() {
    // UniqueFd closes the socket on return, so the test bind frees the port at once.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    const int yes = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Binding to loopback on the approval port succeeds only when no other program holds it there.
    address.sin_port = htons(approval_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
           ::listen(fd.get(), 128) == 0;
}

// Accepts an optional sign and then digits only. An empty field, a lone sign or any other
// character gives nullopt. "-07" gives -7.
std::optional<std::int64_t> parse_field(std::string_view text) {
    if (text.empty()) return std::nullopt;
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

// Days since 1970-01-01 of a proleptic Gregorian date; month and day are not range-checked.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
    // Counts years from March, so February's leap day ends a year. Trace for 1970-01-01: y=1969,
    // era=4, yoe=369, doy=(153*10+2)/5=306, doe=134685+92-3+306=135080, and
    // 4*146097+135080-719468=0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

std::optional<std::string> cause_text(const std::optional<std::string>& cause) {
    if (!cause) return std::nullopt;
    // Maps the two network causes to advice. Any other cause gets still_connecting, and no cause
    // gives nullopt.
    if (*cause == "timeout" || *cause == "dns_failed")
        return "Velmora can't be reached from this network yet. If this lasts, try another network or turn off your "
               "VPN.";
    if (*cause == "edge_unreachable")
        return "Your network is blocking Velmora. Try another network, or turn off your VPN.";
    return std::string(still_connecting);
}

}  // namespace

bool is_approval_url(std::string_view text) {
    constexpr std::string_view prefix = "http://127.0.0.1:";
    if (!text.starts_with(prefix)) return false;
    text.remove_prefix(prefix.size());
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0) return false;
    text.remove_prefix(digits);
    if (text.empty()) return true;
    return text.front() == '/' && is_valid_utf8(text) && !has_white_space(text);
}

void handle_child_line(EngineState& state, std::uint64_t generation, const std::string& raw) {
    if (generation != state.generation) return;
    const std::string_view line = trim_unicode_space(raw);
    constexpr std::string_view approve_prefix = "VELMORA_SYNC_APPROVE_URL ";
    constexpr std::string_view to_connect = "To connect ";
    constexpr std::string_view to_velmora = " to Velmora, open this link";
    // Branch order matters. The tagged link line is tested before a bare link line and before the
    // plain-text patterns.
    if (line.starts_with(approve_prefix)) {
        const std::string_view url = trim_unicode_space(line.substr(approve_prefix.size()));
        if (is_approval_url(url)) take_approval_link(state, std::string(url));
    } else if (line.starts_with("http://127.0.0.1:") && is_approval_url(line)) {
        take_approval_link(state, std::string(line));
    } else if (line.starts_with(to_connect) &&
               line.substr(to_connect.size()).find(to_velmora) != std::string_view::npos) {
        const std::string_view rest = line.substr(to_connect.size());
        // The name is the text between "To connect " and the first " to Velmora, open this link".
        // For example "To connect studio to Velmora, open this link:" gives "studio".
        const std::string computer(rest.substr(0, rest.find(to_velmora)));
        state.shared->publish([&](View& v) { v.computer = computer; });
    } else if (line.starts_with("Connected.")) {
        // The status file says when the connection is really up.
    } else if (line == "Approved.") {
        state.approved = true;
        // approved_at restarts the 90 s clock that check_status_file uses to decide the connection
        // is slow.
        if (state.child) state.child->approved_at = state.clock.mono();
        set_phase(*state.shared, Phase::Connecting, std::nullopt);
    } else if (line.find("EADDRINUSE") != std::string_view::npos &&
               line.find(std::to_string(approval_port)) != std::string_view::npos) {
        state.port_in_use = true;
    } else if (line.find("already running in the background") != std::string_view::npos ||
               line.find("Velmora Sync is already running") != std::string_view::npos) {
        state.other_copy = true;
    }
}

void open_approval_link(EngineState& state) {
    if (!state.approval_url) return;
    if (env_nonempty("VELMORA_SYNC_NO_BROWSER"))
        log_app("Not opening the browser (VELMORA_SYNC_NO_BROWSER): " + *state.approval_url);
    else if (!xdg_open(*state.approval_url))
        log_app("Could not open the browser with xdg-open");
    // Published even when the browser is skipped or xdg-open fails, so the view shows the link as
    // opened either way.
    state.shared->publish([](View& v) { v.approval_opened = true; });
}

RestartDecision restart_decision(const ExitFacts& facts, std::vector<MonoTime> crash_times, MonoTime now) {
    RestartDecision decision{.crash_times = std::move(crash_times)};
    // Causes are checked in a fixed order: a taken port, then an unfinished approval, then another
    // copy. Only when none of them applies is the exit counted as a crash.
    if (facts.port_taken) {
        decision.action = AfterExit::PortTaken;
    } else if (facts.approving) {
        decision.action = AfterExit::ApprovalUnfinished;
    } else if (facts.other_copy) {
        // replaced_once turns a second other-copy exit into a stop instead of replacing the older
        // setup again.
        decision.action = facts.replaced_once ? AfterExit::OtherCopyAgain : AfterExit::ReplaceOlderSetup;
    } else {
        // Older ends stay in the list but no longer count.
        decision.crash_times.push_back(now);
        int recent = 0;
        for (MonoTime t : decision.crash_times)
            if (now - t < 600s) ++recent;
        if (recent >= 5) {
            decision.action = AfterExit::KeepsStopping;
            decision.crash_times.clear();
        } else {
            decision.action = AfterExit::RestartAfterDelay;
            // The delay doubles with each recent crash. The 1st crash waits 2 s, the 2nd 4 s, the
            // 3rd 8 s and the 4th 16 s. The 5th crash within 600 s becomes KeepsStopping instead,
            // and the list is cleared.
            decision.delay = std::chrono::seconds(1LL << recent);
        }
    }
    return decision;
}

namespace {

// The engine's side of the end: the shared pid and the child file go, and
// the end is logged. True when the exit watcher's report, not the quit
// path, is the one to finish off the child.
bool forget_child(EngineState& state, const std::string& reason) {
    // When the quit path has taken the child, it stops what is left of the
    // tree and removes the file.
    const bool ours = take_child_stop(*state.shared);
    // The child file is removed only on the path that owns the stop. Otherwise the quit path
    // removes it.
    if (ours) ::unlink(join_path(state.base.path, "sync-app-child.json").c_str());
    log_app(fmt::format("Velmora Sync exited ({})", reason));
    return ours;
}

// Agents the application started may outlive it; end those that are still
// the processes seen then, running the same program.
void end_remembered_descendants(const AppChild& child) {
    for (const auto& [pid, seen] : child.descendants) {
        // A pid of 0 or below never names one process, so it is skipped.
        if (pid <= 0) continue;
        // The pid is opened only if the process still has the recorded start time, which rules out
        // a reused pid. The exe check below must also match before SIGTERM is sent.
        auto handle = ProcessHandle::open_if_same({pid, seen.start_time});
        if (!handle || handle->has_ended()) continue;
        const auto current = process_exe(pid);
        if (current && current->native() == seen.exe) handle->signal(SIGTERM);
    }
}

ExitFacts exit_facts(EngineState& state) {
    return ExitFacts{
        .port_taken = state.port_in_use && !approval_port_free(),
        .approving = state.shared->snapshot().view.phase == Phase::Approving,
        .other_copy = state.other_copy,
        .replaced_once = state.replaced_once,
    };
}

void replace_and_start(EngineState& state) {
    // Set before the attempt, so if the next exit again reports another copy, restart_decision
    // chooses OtherCopyAgain.
    state.replaced_once = true;
    set_busy(*state.shared, true);
    auto replaced = replace_older_setup(state);
    end_busy(state);
    if (replaced)
        start_app(state);
    else
        stop_with_error(state, std::move(replaced.error()));
}

void act_on_exit(EngineState& state, RestartDecision decision, MonoTime now) {
    SharedStatus& shared = *state.shared;
    // The crash list moved into restart_decision comes back here, possibly with this crash added
    // or cleared.
    state.crash_times = std::move(decision.crash_times);
    switch (decision.action) {
        case AfterExit::PortTaken:
            log_app(
                fmt::format("Port {} is in use by another program, so this computer can't be approved", approval_port));
            stop_and_retry(
                state,
                "Another program on this computer is in the way of connecting. Restart your computer, then try again.",
                false);
            return;
        case AfterExit::ApprovalUnfinished:
            // Clearing open_browser here means the next approval link only sends a notice and does
            // not open the browser.
            state.open_browser = false;
            set_phase(shared, Phase::NotConnected, "The approval wasn't finished. Choose Connect to try again.");
            return;
        case AfterExit::OtherCopyAgain:
            stop_and_retry(state,
                           "Another copy of Velmora Sync is running on this computer. Quit it, then choose Try again.",
                           false);
            return;
        case AfterExit::ReplaceOlderSetup:
            replace_and_start(state);
            return;
        case AfterExit::KeepsStopping:
            log_app("Velmora Sync stopped 5 times in 10 minutes");
            stop_and_retry(state,
                           "Velmora Sync keeps stopping. It tries again in 15 minutes; choose Try again to try now.",
                           false);
            return;
        case AfterExit::RestartAfterDelay:
            log_app(fmt::format("Restarting in {} seconds", decision.delay.count()));
            set_phase(shared, Phase::Connecting, "Starting again\u2026");
            // restart_at marks when the restart is due. Until then the phase stays Connecting.
            state.restart_at = now + decision.delay;
            return;
    }
}

}  // namespace

void handle_child_exit(EngineState& state, std::uint64_t generation, const std::string& reason) {
    if (generation != state.generation || !state.child) return;
    // Closed (its standard input with it) only once the end is dealt with.
    AppChild child = std::move(*state.child);
    // The optional is emptied before any handling, so checks on state.child inside see no child.
    state.child.reset();
    if (forget_child(state, reason)) end_remembered_descendants(child);
    // While quitting, the exit is logged and cleaned up but never leads to a restart or a phase
    // change.
    if (state.shared->quitting.load()) return;
    const MonoTime now = state.clock.mono();
    act_on_exit(state, restart_decision(exit_facts(state), std::move(state.crash_times), now), now);
}

std::optional<std::int64_t> parse_checked_at(std::string_view text) {
    // Reads fixed 1-based columns of a "YYYY-MM-DDTHH:MM:SS" layout. Separators and anything past
    // column 19, such as a zone suffix, are not read, and the time is taken as UTC.
    if (text.size() < 19) return std::nullopt;
    auto field = [&](size_t first, size_t length) { return parse_field(text.substr(first - 1, length)); };
    const auto year = field(1, 4), month = field(6, 2), day = field(9, 2);
    const auto hour = field(12, 2), minute = field(15, 2), second = field(18, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    return days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
}

StatusVerdict status_verdict(std::optional<std::string_view> file_text, std::int32_t child_pid,
                             std::int64_t now_seconds, std::optional<std::string>& cause) {
    if (!file_text) return StatusVerdict::Unknown;
    auto status = sync_status_from_file_text(*file_text);
    // A file with no pid, or a pid other than the running child's, gives Unknown. Such a file may
    // be left by an earlier run.
    if (!status || !status->pid || *status->pid != child_pid) return StatusVerdict::Unknown;
    if (status->checked_at && now_seconds >= 0) {
        if (auto checked = parse_checked_at(*status->checked_at); checked && *checked >= 0) {
            // A check time in the future counts as age 0. For example 150 s old is not stale,
            // while 151 s old is Stale.
            const std::int64_t age = now_seconds > *checked ? now_seconds - *checked : 0;
            if (age >= 151) return StatusVerdict::Stale;
        }
    }
    if (status->status == "reachable") return StatusVerdict::Reachable;
    cause = status->cause;
    return StatusVerdict::NotReachable;
}

void check_status_file(EngineState& state) {
    if (!state.child) return;
    SharedStatus& shared = *state.shared;
    // The time is measured from approval when there was one, otherwise from the child's start.
    // More than 90 s counts as slow.
    const bool slow = state.clock.mono() - state.child->approved_at.value_or(state.child->started_at) > 90s;
    const std::int64_t now = std::chrono::floor<std::chrono::seconds>(state.clock.wall().time_since_epoch()).count();
    const auto text = read_file(join_path(state.base.path, "userdata/sync-status.json"));
    std::optional<std::string> cause;
    const StatusVerdict verdict =
        status_verdict(text ? std::optional<std::string_view>(*text) : std::nullopt, state.child->pid, now, cause);
    switch (verdict) {
        case StatusVerdict::Unknown:
            // Before any connection, a missing or foreign file changes nothing until the child is
            // slow.
            if (slow && !state.connected_once) set_phase(shared, Phase::Connecting, std::string(taking_longer));
            break;
        case StatusVerdict::Stale:
            if (state.connected_once) set_phase(shared, Phase::Reconnecting, std::string(still_connecting));
            break;
        case StatusVerdict::Reachable: {
            // Returning when already Connected keeps the notice and the flag clearing below to the
            // first reachable report after each other phase.
            if (shared.snapshot().view.phase == Phase::Connected) break;
            const bool first = !state.connected_once;
            state.connected_once = true;
            state.attention_notified = false;
            set_phase(shared, Phase::Connected, std::nullopt);
            // The "Connected" notice goes out only on the first connection, and only if the user
            // approved or acted in the window.
            if (first && (state.approved || state.interactive))
                notify(shared, "Connected", "Your agents on this computer are now available on your Velmora boards.");
            state.approved = state.open_browser = state.interactive = false;
            break;
        }
        case StatusVerdict::NotReachable: {
            const auto text_for_cause = cause_text(cause);
            // Once connected, any failure means Reconnecting. Before that, the phase changes only
            // with a known cause or once the child is slow.
            if (state.connected_once)
                set_phase(shared, Phase::Reconnecting, text_for_cause.value_or(std::string(still_connecting)));
            else if (text_for_cause || slow)
                set_phase(shared, Phase::Connecting, text_for_cause.value_or(std::string(taking_longer)));
            break;
        }
    }
}

}  // namespace velmora
