// Stopping a process together with everything it started: the sync
// application, an auxiliary Node.js command, the agent's children at quit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "procs/process_handle.h"

namespace velmora {

// Decides whether an orphan that this process adopted as a child subreaper
// (never a child it started itself) belongs to the tree being stopped.
using AdoptedFilter = std::function<bool(pid_t)>;

// Sends SIGTERM to `root` and waits up to `grace` for it to end (an unreaped
// process counts as ended), then SIGKILLs it if it has not. Its descendants
// get SIGKILL once the root has ended or been killed, never SIGTERM. They are
// listed before the first signal and again while the root runs (so what it
// starts while it handles SIGTERM is known before it can become an orphan),
// and the listing and killing repeat until none is left: after the grace has
// run out, for at most about a second more. The processes this process has
// adopted and `adopted` accepts count as descendants too; those that end here
// are reaped. Every signalled process is held by a handle, so a reused id is
// never hit; the root is listed from only while it has not ended. Blocks up to
// `grace` plus about a second; any thread; failures of signals are ignored.
void terminate_tree(const ProcessHandle& root, std::chrono::milliseconds grace, const AdoptedFilter& adopted = {});

// What is left of a tree whose root has gone: SIGKILL to every orphan adopted
// here that `adopted` accepts and everything it started, until none is left
// (for about a second at most); those that end here are reaped.
void kill_adopted_tree(const AdoptedFilter& adopted);

// The environment entry of a program started to show the user something (a
// browser that xdg-open starts): the user's program, which outlives the agent.
// What it starts inherits the variable, set to 1.
inline constexpr const char* opened_for_user_variable = "VELMORA_SYNC_OPENED_FOR_USER";
// This process's environment with that variable set, for such a program.
std::vector<std::string> environment_opened_for_user();

// Ends everything below this process at its quit, whatever environment it
// runs with: a child subreaper adopts every orphan of its tree, so each
// process still running in it is found by its chain of parents. SIGKILL to
// each, except the programs opened for the user (and what they started);
// the adopted ones that end are reaped. Scans again until one full scan finds
// no process to kill and no orphan that ended since the last one (an orphan
// that forked before it ended left its child to be found), or until
// `deadline`; true when that scan came. Blocks; any thread.
[[nodiscard]] bool end_every_descendant(std::chrono::steady_clock::time_point deadline);

// The same for whatever process has `pid` now; nothing for a pid of 0 or
// below, or one that names no process.
void terminate_tree(pid_t pid, std::chrono::milliseconds grace);

}  // namespace velmora
