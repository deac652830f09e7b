// What the engine makes of the sync application's output lines, its end and
// its status file: approval, connection phases and the restart policy.
// Engine thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "status/records.h"

namespace velmora {

struct EngineState;

bool is_approval_url(std::string_view text);
void handle_child_line(EngineState& state, std::uint64_t generation, const std::string& line);
void open_approval_link(EngineState& state);
void handle_child_exit(EngineState& state, std::uint64_t generation, const std::string& reason);

enum class StatusVerdict { Unknown, Stale, Reachable, NotReachable };

// Seconds since the epoch of a `checkedAt` text read at its fixed positions;
// none when it is too short or a field is not an integer.
std::optional<std::int64_t> parse_checked_at(std::string_view text);

// The verdict on the status file's text for the running child.
StatusVerdict status_verdict(std::optional<std::string_view> file_text, std::int32_t child_pid,
                             std::int64_t now_seconds, std::optional<std::string>& cause);

void check_status_file(EngineState& state);

}  // namespace velmora
