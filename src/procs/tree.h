// Stopping a process together with everything it started: the sync
// application, an auxiliary Node.js command, the agent's children at quit.
#pragma once

#include <sys/types.h>

#include <chrono>

#include "procs/process_handle.h"

namespace velmora {

// Lists the descendants of `root` first (they are re-parented once it dies),
// sends SIGTERM to `root`, waits up to `grace` for it to end (an unreaped
// process counts as ended), SIGKILLs it if it has not, then SIGKILLs every
// listed descendant still running. Descendants never get SIGTERM. Every
// signalled process is held by a handle, so a reused id is never hit. Blocks
// up to `grace`; any thread; failures of signals are ignored.
void terminate_tree(const ProcessHandle& root, std::chrono::milliseconds grace);

// The same for whatever process has `pid` now; nothing for a pid of 0 or
// below, or one that names no process.
void terminate_tree(pid_t pid, std::chrono::milliseconds grace);

}  // namespace velmora
