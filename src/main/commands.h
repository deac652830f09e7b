// The short-lived command-line roles that talk to the running agent, and the
// status texts they print.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "main/paths.h"
#include "status/records.h"

namespace velmora {

inline constexpr int exit_ok = 0;
inline constexpr int exit_failed = 1;
inline constexpr int exit_usage = 2;
inline constexpr int exit_not_running = 3;

std::string status_text(const View& view);
std::string join_agent_names(const std::vector<Agent>& agents);

int run_status_command(const BaseDir& base);
// show, quit, disconnect, check-for-updates.
int run_agent_command(const BaseDir& base, std::string_view command);
int run_connect_command(const BaseDir& base);

// Writes all of `text` to a standard stream; errors (a closed pipe) are ignored.
void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

}  // namespace velmora
