// What the engine makes of the sync application's output lines, its end and
// its status file: approval, connection phases and the restart policy.
// Engine thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "status/records.h"

namespace velmora {

struct EngineState;

bool is_approval_url(std::string_view text);
void handle_child_line(EngineState& state, std::uint64_t generation, const std::string& line);
void open_approval_link(EngineState& state);
void handle_child_exit(EngineState& state, std::uint64_t generation, const std::string& reason);

// What the sync application said about itself before it ended, and where the
// agent stood then.
struct ExitFacts {
    bool port_taken = false;     // it reported the approval port in use, and the port still is
    bool approving = false;      // the published phase was Approving
    bool other_copy = false;     // it reported another copy running
    bool replaced_once = false;  // the older setup was replaced once already
};

// The answer to an end of the sync application the agent did not ask for.
enum class AfterExit {
    PortTaken,           // stop: another program holds the approval port
    ApprovalUnfinished,  // not connected until the user chooses Connect
    OtherCopyAgain,      // stop: another copy still runs after one replacement
    ReplaceOlderSetup,   // replace the older setup, then start again at once
    KeepsStopping,       // stop: the fifth end within ten minutes
    RestartAfterDelay,   // start again once `delay` has passed
};

struct RestartDecision {
    AfterExit action = AfterExit::RestartAfterDelay;
    std::chrono::seconds delay{0};  // 2, 4, 8 or 16 s for RestartAfterDelay, else zero
    // The ends to remember from now on: this one added when it counts
    // towards the limit, none after the limit was reached.
    std::vector<std::chrono::steady_clock::time_point> crash_times;
};

// The restart policy for an end at `now`, given the earlier ends in
// `crash_times`; only ends less than ten minutes old count. Pure.
RestartDecision restart_decision(const ExitFacts& facts, std::vector<std::chrono::steady_clock::time_point> crash_times,
                                 std::chrono::steady_clock::time_point now);

enum class StatusVerdict { Unknown, Stale, Reachable, NotReachable };

// Seconds since the epoch of a `checkedAt` text read at its fixed positions;
// none when it is too short or a field is not an integer.
std::optional<std::int64_t> parse_checked_at(std::string_view text);

// The verdict on the status file's text for the running child.
StatusVerdict status_verdict(std::optional<std::string_view> file_text, std::int32_t child_pid,
                             std::int64_t now_seconds, std::optional<std::string>& cause);

void check_status_file(EngineState& state);

}  // namespace velmora
