// A reference to one process that can never hit another process after the
// id has been reused: a pidfd where the kernel offers one, else the id and its
// start time, checked again before every signal. Used to signal and wait for
// processes this program did not necessarily start. Move-only; a handle is
// used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>

#include "procs/proc_info.h"
#include "util/unique_fd.h"

namespace velmora {

class ProcessHandle {
public:
    // The process that has `pid` now; none when there is none (or pid <= 0).
    [[nodiscard]] static std::optional<ProcessHandle> open(pid_t pid);
    // The process `id` names; none when it has ended or its id now names another.
    [[nodiscard]] static std::optional<ProcessHandle> open_if_same(const ProcessIdentity& id);
    // Without a pidfd: what open falls back to when the kernel refuses one.
    [[nodiscard]] static std::optional<ProcessHandle> without_pidfd(const ProcessIdentity& id);

    pid_t pid() const { return pid_; }
    // The pidfd, borrowed, for poll: readable once the process has ended;
    // -1 when there is none.
    int poll_fd() const { return pidfd_.get(); }
    // A second handle on the same process (dups the pidfd); none on failure.
    [[nodiscard]] std::optional<ProcessHandle> duplicate() const;

    // Sends `sig`; false when the process has gone or refused it. Non-blocking.
    bool signal(int sig) const;
    // True once the process has ended; one not yet reaped by its parent counts as ended.
    bool has_ended() const;
    // Blocks until the process ends or `deadline` passes; true when it ended.
    bool wait_until(std::chrono::steady_clock::time_point deadline) const;

private:
    ProcessHandle(pid_t pid, std::uint64_t start_time, UniqueFd pidfd)
        : pid_(pid), start_time_(start_time), pidfd_(std::move(pidfd)) {}
    bool still_same() const;

    pid_t pid_ = 0;
    std::uint64_t start_time_ = 0;  // checked only when there is no pidfd
    UniqueFd pidfd_;
};

}  // namespace velmora
