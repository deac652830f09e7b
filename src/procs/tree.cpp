#include "procs/tree.h"

#include <signal.h>

#include <vector>

namespace velmora {

void terminate_tree(const ProcessHandle& root, std::chrono::milliseconds grace) {
    // Each descendant is pinned now, while its id and start time are known
    // to belong to it; the kills come after the grace period, when any of
    // them may have ended and its id been given to another process.
    std::vector<ProcessHandle> descendants;
    for (const ProcessIdentity& id : descendant_processes(root.pid()))
        if (auto handle = ProcessHandle::open_if_same(id)) descendants.push_back(std::move(*handle));

    root.signal(SIGTERM);
    if (!root.wait_until(std::chrono::steady_clock::now() + grace)) root.signal(SIGKILL);
    for (const ProcessHandle& descendant : descendants)
        if (!descendant.has_ended()) descendant.signal(SIGKILL);
}

void terminate_tree(pid_t pid, std::chrono::milliseconds grace) {
    // Id 0 and below name groups or every process, never one process.
    if (pid <= 0) return;
    if (auto root = ProcessHandle::open(pid)) terminate_tree(*root, grace);
}

}  // namespace velmora
