#include "procs/reaper.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <unordered_map>

#include "util/unique_fd.h"

namespace velmora {

namespace {

// Which children have an owner is a fact about the whole process, as is
// waitpid: one registry for the process, reachable only through OwnedChildren.
// Never destroyed: detached threads that reap a child may still end it after
// the process has begun to exit.
struct Registry {
    std::mutex lock;
    std::unordered_map<pid_t, int> pids;  // pid -> owners (a pid ends and is reused while recorded)
};
Registry& owned_registry = *new Registry;

std::optional<pid_t> parse_pid(std::string_view text) {
    pid_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
    return value;
}

// Appends the pids listed in one /proc/self/task/<tid>/children file; false
// when the file cannot be read (a kernel without it, or a thread that ended).
bool read_children_file(const std::string& path, std::vector<pid_t>& pids) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    std::string_view rest(text);
    while (!rest.empty()) {
        const size_t blank = rest.find(' ');
        if (auto pid = parse_pid(rest.substr(0, blank))) pids.push_back(*pid);
        if (blank == std::string_view::npos) break;
        rest.remove_prefix(blank + 1);
    }
    return true;
}

// Every child of this process. A child belongs to the thread that started
// it, and an adopted orphan to one of this process's threads, so each
// thread's list is read; without those lists, the whole table is.
std::vector<ProcessIdentity> own_children() {
    const pid_t self = ::getpid();
    std::vector<pid_t> pids;
    bool listed = false;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks)) {
            if (!parse_pid(entry->d_name)) continue;
            listed |= read_children_file(std::string("/proc/self/task/") + entry->d_name + "/children", pids);
        }
        ::closedir(tasks);
    }
    std::vector<ProcessIdentity> children;
    if (listed) {
        for (pid_t pid : pids) {
            auto stat = read_proc_stat(pid);
            if (stat && stat->ppid == self) children.push_back({pid, stat->start_time});
        }
        return children;
    }
    for (const ProcEntry& entry : process_table())
        if (entry.ppid == self) children.push_back(entry.id);
    return children;
}

}  // namespace

bool become_child_subreaper() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

OwnedChildren::OwnedChildren() : guard_(owned_registry.lock) {}

void OwnedChildren::add(pid_t pid) { ++owned_registry.pids[pid]; }

void OwnedChildren::remove(pid_t pid) {
    auto it = owned_registry.pids.find(pid);
    if (it != owned_registry.pids.end() && --it->second <= 0) owned_registry.pids.erase(it);
}

bool OwnedChildren::contains(pid_t pid) const { return owned_registry.pids.contains(pid); }

std::vector<ProcessIdentity> adopted_children() {
    std::vector<ProcessIdentity> children = own_children();
    // Locked after the listing: a child that spawn() was starting meanwhile
    // is recorded by now.
    const OwnedChildren owned;
    std::erase_if(children, [&](const ProcessIdentity& id) { return owned.contains(id.pid); });
    return children;
}

size_t reap_adopted_children() {
    const std::vector<ProcessIdentity> children = own_children();
    size_t reaped = 0;
    // Held through the waits: no child can be started, and so no reaped pid
    // handed to a new owned child, between the test and the wait.
    const OwnedChildren owned;
    for (const ProcessIdentity& id : children) {
        if (owned.contains(id.pid)) continue;
        siginfo_t info{};
        int rc;
        do {
            rc = ::waitid(P_PID, static_cast<id_t>(id.pid), &info, WEXITED | WNOHANG);
        } while (rc < 0 && errno == EINTR);
        if (rc == 0 && info.si_pid == id.pid) ++reaped;
    }
    return reaped;
}

}  // namespace velmora
