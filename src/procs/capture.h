// Running a short command with a time limit and capturing its standard
// output: the login-shell probe, gsettings, the Node.js version check.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "procs/spawn.h"

namespace velmora {

// Runs `command` with standard input and error on the null device, standard
// output captured, and in a session of its own (no controlling terminal, so an
// interactive shell can neither stop on nor take over ours). Returns its
// output once it has ended and every process holding the output has closed
// it, whatever its exit status; the empty text when that output is not valid
// UTF-8. At `limit` the command's whole process group is killed with SIGKILL:
// the result is none when the command itself was still running, else what it
// printed by then (a background job it left holding the output cannot block
// the caller). None when it cannot be started. Blocks up to `limit`; any thread.
[[nodiscard]] std::optional<std::string> run_capture(Command command, std::chrono::milliseconds limit);

}  // namespace velmora
