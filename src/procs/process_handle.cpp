/*
 * Implements ProcessHandle with the raw pidfd syscalls, falling back to the pid and the start time
 * read from /proc stat. Each operation branches on whether pidfd_ is held. With one, signals go
 * through pidfd_send_signal and the end shows as the pidfd polling readable. Without one, each
 * signal or end check rereads the stat file and compares the start time. The open functions alone
 * decide which form a handle takes.
 */
#include "procs/process_handle.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "util/deadline.h"

namespace velmora {

namespace {

using Clock = std::chrono::steady_clock;

// Without a pidfd there is nothing to wait on, so the end is checked at this
// interval.
constexpr auto fallback_check = std::chrono::milliseconds(100);

// Like syscall(2), these return -1 with errno set on failure, including ENOSYS on kernels without
// the call.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Both zombie ('Z') and dead ('X') count as ended.
bool ended_state(char state) { return state == 'Z' || state == 'X'; }

}  // namespace

std::optional<ProcessHandle> ProcessHandle::open(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    UniqueFd fd(pidfd_open(pid));
    // The start time is left at 0 here because it is consulted only when there is no pidfd.
    if (fd) return ProcessHandle(pid, 0, std::move(fd));
    // Only "no such process" and an invalid argument mean absent; any other refusal, such as
    // ENOSYS, falls back to the stat check.
    if (errno == ESRCH || errno == EINVAL) return std::nullopt;
    auto stat = read_proc_stat(pid);
    if (!stat) return std::nullopt;
    return without_pidfd(ProcessIdentity{pid, stat->start_time});
}

std::optional<ProcessHandle> ProcessHandle::open_if_same(const ProcessIdentity& id) {
    if (id.pid <= 0) return std::nullopt;
    UniqueFd fd(pidfd_open(id.pid));
    if (!fd) {
        if (errno == ESRCH || errno == EINVAL) return std::nullopt;
        return without_pidfd(id);
    }
    // The pidfd was opened first, so a start time that still matches now
    // proves that the pidfd refers to the process `id` names.
    auto stat = read_proc_stat(id.pid);
    if (!stat || stat->start_time != id.start_time) return std::nullopt;
    return ProcessHandle(id.pid, id.start_time, std::move(fd));
}

std::optional<ProcessHandle> ProcessHandle::without_pidfd(const ProcessIdentity& id) {
    ProcessHandle handle(id.pid, id.start_time, UniqueFd());
    // One still_same check up front refuses an identity whose id already names another process or
    // none.
    if (id.pid <= 0 || !handle.still_same()) return std::nullopt;
    return handle;
}

std::optional<ProcessHandle> ProcessHandle::duplicate() const {
    if (!pidfd_) return ProcessHandle(pid_, start_time_, UniqueFd());
    // A minimum of 3 keeps the copy off the standard descriptors, and CLOEXEC closes it across
    // exec.
    UniqueFd fd(::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 3));
    if (!fd) return std::nullopt;
    return ProcessHandle(pid_, start_time_, std::move(fd));
}

bool ProcessHandle::still_same() const {
    auto stat = read_proc_stat(pid_);
    return stat && stat->start_time == start_time_;
}

bool ProcessHandle::signal(int sig) const {
    if (pidfd_) return pidfd_send_signal(pidfd_.get(), sig) == 0;
    // A small window remains between this check and kill(); it is the best
    // that can be done without a pidfd.
    return still_same() && ::kill(pid_, sig) == 0;
}

bool ProcessHandle::has_ended() const {
    if (pidfd_) {
        pollfd p{.fd = pidfd_.get(), .events = POLLIN, .revents = 0};
        // A zero timeout makes this a non-blocking check.
        return ::poll(&p, 1, 0) > 0;
    }
    auto stat = read_proc_stat(pid_);
    // A missing stat file, a changed start time (the id was reused) or an ended state all count as
    // ended.
    return !stat || stat->start_time != start_time_ || ended_state(stat->state);
}

bool ProcessHandle::wait_until(Clock::time_point deadline) const {
    if (pidfd_) {
        pollfd p{.fd = pidfd_.get(), .events = POLLIN, .revents = 0};
        for (;;) {
            const int n = ::poll(&p, 1, poll_timeout(deadline));
            if (n > 0) return true;
            // After a real poll error, a single non-blocking check decides the result.
            if (n < 0 && errno != EINTR) return has_ended();
            // A poll timeout is trusted only once the clock has passed the deadline; otherwise the
            // loop polls again for the time left.
            if (n == 0 && Clock::now() >= deadline) return false;
        }
    }
    for (;;) {
        if (has_ended()) return true;
        const auto now = Clock::now();
        if (now >= deadline) return false;
        // Sleeps at most 100 ms and less at the end: with 30 ms left it sleeps 30 ms.
        std::this_thread::sleep_for(std::min<Clock::duration>(fallback_check, deadline - now));
    }
}

}  // namespace velmora
