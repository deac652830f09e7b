#include "procs/capture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/deadline.h"
#include "util/utf8.h"

namespace velmora {

namespace {

using Clock = std::chrono::steady_clock;

// Without a pidfd (kernels before 5.3) nothing wakes at the command's end,
// so it is checked at this interval.
constexpr int no_pidfd_check_ms = 50;

// Reads what is available now; false at end of file or a read error, which
// both end the output.
bool drain(int fd, std::string& out) {
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

}  // namespace

std::optional<std::string> run_capture(Command command, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    command.stdin_mode = Stdio::null;
    command.stdout_mode = Stdio::pipe;
    command.stderr_mode = Stdio::null;
    // Its own session makes it the leader of its own process group, which
    // can be killed as a whole at the limit.
    command.group = ProcessGroup::new_session;

    auto started = spawn(command);
    if (!started) return std::nullopt;
    Child& child = *started;
    UniqueFd out = child.take_stdout();
    const int flags = ::fcntl(out.get(), F_GETFL);
    if (flags < 0 || ::fcntl(out.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
        child.signal_group(SIGKILL);
        return std::nullopt;  // the child is reaped by its owner
    }

    // The command is not reaped until the output is done: as an unreaped
    // child it keeps its process group's id from being reused, so the group
    // kill below can only hit what the command started.
    std::string text;
    bool ended = false;
    for (;;) {
        if (!ended) ended = child.has_ended();
        if (ended && !out) break;
        if (Clock::now() >= deadline) break;

        pollfd fds[2];
        nfds_t count = 0;
        int timeout = poll_timeout(deadline);
        if (out) fds[count++] = {.fd = out.get(), .events = POLLIN, .revents = 0};
        if (!ended) {
            if (child.poll_fd() >= 0)
                fds[count++] = {.fd = child.poll_fd(), .events = POLLIN, .revents = 0};
            else
                timeout = std::min(timeout, no_pidfd_check_ms);
        }
        const int n = ::poll(fds, count, timeout);
        if (n < 0 && errno != EINTR) {
            child.signal_group(SIGKILL);
            child.wait();
            return std::nullopt;
        }
        if (n > 0 && out && fds[0].revents != 0 && !drain(out.get(), text)) out.reset();
    }

    const bool complete = ended && !out;
    if (!complete) {
        // The limit: the command, or something it left behind that holds
        // its output, is still running.
        if (out) drain(out.get(), text);
        child.signal_group(SIGKILL);
    }
    child.wait();
    if (!ended) return std::nullopt;
    if (!is_valid_utf8(text)) return std::string();
    return text;
}

}  // namespace velmora
