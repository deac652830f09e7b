// This process as a child subreaper. Once it is one, an orphan of anything it
// started (a double-forked daemon, a child whose parent has just ended) is
// re-parented to it instead of to init, so it stays within reach of
// terminate_tree, and its end has to be reaped here. Children started through
// spawn() have an owner (a Child) that alone waits for them; the registry
// below tells them apart from adopted orphans, which only
// reap_adopted_children waits for. Nothing here ever waits for "any child".
#pragma once

#include <sys/types.h>

#include <mutex>
#include <vector>

#include "procs/proc_info.h"

namespace velmora {

// Makes this process a child subreaper (PR_SET_CHILD_SUBREAPER); false when
// the kernel refuses. Not inherited by the children it starts.
[[nodiscard]] bool become_child_subreaper();

// The children of this process that a Child owns, locked for as long as this
// object lives. spawn() holds it from before the child exists until its pid is
// recorded, so whoever lists this process's children and then takes the lock
// finds every started child already recorded. Short-lived; never held while
// waiting for anything but a WNOHANG wait.
class OwnedChildren {
public:
    OwnedChildren();
    OwnedChildren(const OwnedChildren&) = delete;
    OwnedChildren& operator=(const OwnedChildren&) = delete;

    void add(pid_t pid);
    // Once its owner has reaped it.
    void remove(pid_t pid);
    bool contains(pid_t pid) const;

private:
    std::unique_lock<std::mutex> guard_;
};

// The children of this process that no Child owns: orphans it adopted as a
// subreaper, still running or ended and not yet reaped. Reads /proc; any thread.
std::vector<ProcessIdentity> adopted_children();

// Reaps every adopted child that has ended, one specific pid at a time and
// never one with an owner; returns how many. Does not block beyond reading
// /proc; any thread.
size_t reap_adopted_children();

}  // namespace velmora
