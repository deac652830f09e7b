#include "procs/tree.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "procs/proc_info.h"
#include "procs/reaper.h"
#include "procs/spawn.h"

namespace velmora {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How often the tree is listed again while the root runs, and how long one
// round of kills waits for its processes to end.
constexpr auto round_length = 100ms;
// How long the kill rounds may go on once the grace has run out: SIGKILL is
// not refused, so this only covers what the tree starts while it is killed.
constexpr auto after_grace = 1s;

// The processes known to belong to the tree, each pinned by a handle while it
// runs: the kills come later, when any of them may have ended and its id been
// given to another process.
class Members {
public:
    // Lists the process table once and pins every process whose parent is the
    // root (only while the root has not ended), a member, or this process (an
    // orphan it adopted that `adopted` accepts), and so on down.
    void gather(const ProcessHandle* root, const AdoptedFilter& adopted) {
        const std::vector<ProcEntry> table = process_table();
        // Tested after the listing: a root that had not ended by then held its
        // id throughout, so the entries that name that id as their parent are
        // its children. Once it has ended, the id may name another process.
        const bool root_running = root && !root->has_ended();
        forget_ended();

        std::unordered_multimap<pid_t, ProcessIdentity> children;  // parent -> child
        std::unordered_map<pid_t, std::uint64_t> start_of;
        for (const ProcEntry& entry : table) {
            children.emplace(entry.ppid, entry.id);
            start_of.emplace(entry.id.pid, entry.id.start_time);
        }

        std::vector<pid_t> parents;
        std::unordered_set<pid_t> visited;
        if (root_running) {
            parents.push_back(root->pid());
            visited.insert(root->pid());
        }
        for (const auto& [id, handle] : members_) {
            auto it = start_of.find(id.pid);
            if (it != start_of.end() && it->second == id.start_time && visited.insert(id.pid).second)
                parents.push_back(id.pid);
        }
        if (adopted) {
            for (const ProcessIdentity& id : adopted_children()) {
                if (visited.contains(id.pid) || !adopted(id.pid)) continue;
                pin(id);
                visited.insert(id.pid);
                parents.push_back(id.pid);
            }
        }
        while (!parents.empty()) {
            const pid_t parent = parents.back();
            parents.pop_back();
            auto [first, last] = children.equal_range(parent);
            for (auto it = first; it != last; ++it) {
                if (!visited.insert(it->second.pid).second) continue;
                // A child that has gone since the listing is not pinned, but
                // what it started is still looked for.
                pin(it->second);
                parents.push_back(it->second.pid);
            }
        }
    }

    // SIGKILL to every member still running; false when none was.
    bool kill_running() const {
        bool any = false;
        for (const auto& [id, handle] : members_) {
            if (handle.has_ended()) continue;
            handle.signal(SIGKILL);
            any = true;
        }
        return any;
    }

    void wait_for_ends(Clock::time_point deadline) const {
        for (const auto& [id, handle] : members_) handle.wait_until(deadline);
    }

private:
    void pin(const ProcessIdentity& id) {
        if (known_.contains({id.pid, id.start_time})) return;
        if (auto handle = ProcessHandle::open_if_same(id)) {
            known_.insert({id.pid, id.start_time});
            members_.emplace_back(id, std::move(*handle));
        }
    }

    // An ended process has no children left (they were re-parented when it
    // ended) and needs no signal; its handle is let go.
    void forget_ended() {
        std::erase_if(members_, [&](const std::pair<ProcessIdentity, ProcessHandle>& member) {
            if (!member.second.has_ended()) return false;
            known_.erase({member.first.pid, member.first.start_time});
            return true;
        });
    }

    std::vector<std::pair<ProcessIdentity, ProcessHandle>> members_;
    std::set<std::pair<pid_t, std::uint64_t>> known_;
};

// SIGKILL to every member, again and again, until none is left or `deadline` passes.
void kill_members(Members& members, const ProcessHandle* root, const AdoptedFilter& adopted,
                  Clock::time_point deadline) {
    // Whatever was missed in the last listing, or started since, is found in
    // the next one: as a member's child, or as an orphan adopted here.
    for (;;) {
        members.gather(root, adopted);
        const bool any = members.kill_running();
        reap_adopted_children();
        if (!any || Clock::now() >= deadline) return;
        members.wait_for_ends(std::min(deadline, Clock::now() + round_length));
    }
}

}  // namespace

void terminate_tree(const ProcessHandle& root, std::chrono::milliseconds grace, const AdoptedFilter& adopted) {
    const auto deadline = Clock::now() + grace;
    Members members;
    // Listed before any signal: the root's children are re-parented once it ends.
    members.gather(&root, adopted);

    root.signal(SIGTERM);
    for (;;) {
        if (root.wait_until(std::min(deadline, Clock::now() + round_length))) break;
        // Also right before the kill: what the root starts after this
        // listing becomes an orphan as the root dies.
        members.gather(&root, adopted);
        if (Clock::now() >= deadline) {
            root.signal(SIGKILL);
            break;
        }
    }
    kill_members(members, &root, adopted, std::max(deadline, Clock::now() + after_grace));
}

void kill_adopted_tree(const AdoptedFilter& adopted) {
    Members members;
    kill_members(members, nullptr, adopted, Clock::now() + after_grace);
}

std::vector<std::string> environment_opened_for_user() {
    const std::string_view name = opened_for_user_variable;
    std::vector<std::string> env = environment_without(std::span(&name, 1));
    env.push_back(std::string(name) + "=1");
    return env;
}

bool end_every_descendant(Clock::time_point deadline) {
    const pid_t self = ::getpid();
    const std::vector<std::string> opened{std::string(opened_for_user_variable) + "=1"};
    for (;;) {
        // Reaped before the scan: an orphan that ended since the last one has
        // handed its children to this process by now, so the scan finds them.
        const size_t reaped = reap_adopted_children();
        const std::vector<ProcEntry> table = process_table();
        std::unordered_multimap<pid_t, const ProcEntry*> children;  // parent -> child
        for (const ProcEntry& entry : table) children.emplace(entry.ppid, &entry);

        std::vector<ProcessHandle> killed;
        bool ended_orphan = false;
        std::vector<pid_t> parents{self};
        std::unordered_set<pid_t> visited{self};
        while (!parents.empty()) {
            const pid_t parent = parents.back();
            parents.pop_back();
            auto [first, last] = children.equal_range(parent);
            for (auto it = first; it != last; ++it) {
                const ProcEntry& child = *it->second;
                if (!visited.insert(child.id.pid).second) continue;
                if (child.state == 'Z' || child.state == 'X') {
                    // Ended, and so without children of its own. One that no
                    // owner here waits for is reaped by the next round, whose
                    // scan then sees whatever it started before it ended.
                    if (child.ppid == self && !OwnedChildren().contains(child.id.pid)) ended_orphan = true;
                    continue;
                }
                if (environment_has(child.id.pid, opened)) continue;
                if (auto handle = ProcessHandle::open_if_same(child.id)) {
                    handle->signal(SIGKILL);
                    killed.push_back(std::move(*handle));
                }
                // Listed even when it has just gone: what it started is still looked for.
                parents.push_back(child.id.pid);
            }
        }
        if (killed.empty() && !ended_orphan && reaped == 0) return true;
        if (Clock::now() >= deadline) return false;
        const auto round_end = std::min(deadline, Clock::now() + round_length);
        for (const ProcessHandle& handle : killed) handle.wait_until(round_end);
    }
}

void terminate_tree(pid_t pid, std::chrono::milliseconds grace) {
    // Id 0 and below name groups or every process, never one process.
    if (pid <= 0) return;
    if (auto root = ProcessHandle::open(pid)) terminate_tree(*root, grace);
}

}  // namespace velmora
