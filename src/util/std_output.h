// The exit codes of every role of the executable, and writing to its
// standard output and error.
#pragma once

#include <string_view>

namespace velmora {

inline constexpr int exit_ok = 0;
inline constexpr int exit_failed = 1;  // refused, a local command failed, or no window could open
inline constexpr int exit_usage = 2;
inline constexpr int exit_not_running = 3;  // no agent answers on the control socket

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed. A launcher
// may start the program with one of them closed; the next file opened would
// then take its number, and what is meant for that stream (error lines, a
// child's redirected output) would go into the log or a socket instead.
void open_closed_standard_streams();

// Writes all of `text` to a standard stream; errors (a closed pipe) are ignored.
void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

}  // namespace velmora
