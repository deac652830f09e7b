#include "procs/spawn.h"

#include <algorithm>
#include <array>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include "procs/reaper.h"

extern char** environ;

namespace velmora {

namespace {

// Scope guards for the posix_spawn attribute objects.
struct FileActions {
    posix_spawn_file_actions_t value;
    FileActions() { ::posix_spawn_file_actions_init(&value); }
    ~FileActions() { ::posix_spawn_file_actions_destroy(&value); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
};

struct SpawnAttr {
    posix_spawnattr_t value;
    SpawnAttr() { ::posix_spawnattr_init(&value); }
    ~SpawnAttr() { ::posix_spawnattr_destroy(&value); }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
};

// Keeps a descriptor away from 0, 1 and 2, so that when this process runs
// with one of those closed, putting one pipe end in place in the child cannot
// overwrite another one that still has to be moved.
Result<UniqueFd> above_stdio(int fd) {
    UniqueFd owned(fd);
    if (fd > 2) return owned;
    UniqueFd moved(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (!moved) return fail_errno("fcntl F_DUPFD_CLOEXEC", errno);
    return moved;
}

struct Pipe {
    UniqueFd read_end, write_end;
};

Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail_errno("pipe2", errno);
    auto read_end = above_stdio(fds[0]);
    auto write_end = above_stdio(fds[1]);
    if (!read_end) return tl::unexpected(read_end.error());
    if (!write_end) return tl::unexpected(write_end.error());
    return Pipe{std::move(*read_end), std::move(*write_end)};
}

ExitStatus exit_status(int status) {
    if (WIFEXITED(status)) return ExitStatus{.code = WEXITSTATUS(status), .signal = 0};
    if (WIFSIGNALED(status)) return ExitStatus{.code = -1, .signal = WTERMSIG(status)};
    return ExitStatus{};
}

std::vector<char*> c_strings(const std::vector<std::string>& texts, const std::string* first) {
    std::vector<char*> out;
    out.reserve(texts.size() + 2);
    if (first) out.push_back(const_cast<char*>(first->c_str()));
    for (const std::string& text : texts) out.push_back(const_cast<char*>(text.c_str()));
    out.push_back(nullptr);
    return out;
}

}  // namespace

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      own_group_(other.own_group_),
      handle_(std::move(other.handle_)),
      status_(std::exchange(other.status_, std::nullopt)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        kill_and_reap();
        pid_ = std::exchange(other.pid_, -1);
        own_group_ = other.own_group_;
        handle_ = std::move(other.handle_);
        status_ = std::exchange(other.status_, std::nullopt);
        stdin_ = std::move(other.stdin_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
    }
    return *this;
}

Child::~Child() { kill_and_reap(); }

void Child::kill_and_reap() {
    if (pid_ <= 0 || status_) return;
    handle_.signal(SIGKILL);
    wait();
}

bool Child::signal(int sig) const { return pid_ > 0 && !status_ && handle_.signal(sig); }

bool Child::signal_group(int sig) const {
    return pid_ > 0 && !status_ && own_group_ && ::kill(-pid_, sig) == 0;
}

std::optional<ExitStatus> Child::wait_until(std::chrono::steady_clock::time_point deadline) {
    if (status_ || pid_ <= 0) return status_;
    if (!handle_.wait_until(deadline)) return std::nullopt;
    return wait();
}

ExitStatus Child::wait() {
    if (status_ || pid_ <= 0) return status_.value_or(ExitStatus{});
    int status = 0;
    pid_t got;
    do {
        got = ::waitpid(pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    // ECHILD: something else reaped it (SIGCHLD set to SIG_IGN); its status is lost.
    status_ = got == pid_ ? exit_status(status) : ExitStatus{};
    OwnedChildren().remove(pid_);
    return *status_;
}

Result<Child> spawn(const Command& command) {
    // Everything the child needs is built before it starts.
    std::vector<char*> argv = c_strings(command.args, &command.program);
    std::vector<char*> envp;
    if (command.env) envp = c_strings(*command.env, nullptr);

    // The set-up calls fail only for want of memory; one that failed would
    // leave the child with this process's streams or folder, so it is checked.
    int setup = 0;
    FileActions actions;
    UniqueFd parent_ends[3];
    UniqueFd child_ends[3];  // closed here when spawn returns
    const Stdio modes[3] = {command.stdin_mode, command.stdout_mode, command.stderr_mode};
    for (int target = 0; target < 3; ++target) {
        if (modes[target] == Stdio::null) {
            setup = setup ? setup
                          : ::posix_spawn_file_actions_addopen(&actions.value, target, "/dev/null",
                                                               target == 0 ? O_RDONLY : O_WRONLY, 0);
        } else if (modes[target] == Stdio::pipe) {
            auto pipe = make_pipe();
            if (!pipe) return tl::unexpected(pipe.error());
            const bool child_reads = target == 0;
            child_ends[target] = std::move(child_reads ? pipe->read_end : pipe->write_end);
            parent_ends[target] = std::move(child_reads ? pipe->write_end : pipe->read_end);
            // dup2 clears close-on-exec on the copy; every other descriptor
            // of this process is close-on-exec and stays out of the child.
            setup = setup ? setup
                          : ::posix_spawn_file_actions_adddup2(&actions.value, child_ends[target].get(), target);
        }
    }
    if (command.cwd && !setup) setup = ::posix_spawn_file_actions_addchdir_np(&actions.value, command.cwd->c_str());
    if (setup) return fail_errno("posix_spawn_file_actions " + command.program, setup);

    SpawnAttr attr;
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t empty, all;
    ::sigemptyset(&empty);
    ::sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attr.value, &empty);
    ::posix_spawnattr_setsigdefault(&attr.value, &all);
    if (command.group == ProcessGroup::new_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        ::posix_spawnattr_setpgroup(&attr.value, 0);
    } else if (command.group == ProcessGroup::new_session) {
        flags |= POSIX_SPAWN_SETSID;
    }
    ::posix_spawnattr_setflags(&attr.value, flags);

    pid_t pid = -1;
    int rc;
    {
        // Recorded before anyone who lists this process's children can take
        // the lock: a reaper of adopted orphans must never take its status.
        OwnedChildren owned;
        rc = ::posix_spawnp(&pid, command.program.c_str(), &actions.value, &attr.value, argv.data(),
                            command.env ? envp.data() : environ);
        if (rc == 0) owned.add(pid);
    }
    if (rc != 0) {
        std::string what = "posix_spawn " + command.program;
        if (command.cwd) what += " in " + command.cwd->native();
        return fail_errno(what, rc);
    }

    auto handle = ProcessHandle::open(pid);
    if (!handle) {
        const int err = errno;
        // Without a handle the child could not be waited for safely: undo the start.
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        OwnedChildren().remove(pid);
        return fail_errno("pidfd_open " + std::to_string(pid), err);
    }
    Child child(pid, std::move(*handle), command.group != ProcessGroup::inherit);
    child.stdin_ = std::move(parent_ends[0]);
    child.stdout_ = std::move(parent_ends[1]);
    child.stderr_ = std::move(parent_ends[2]);
    return child;
}

void reap_child(Child child) {
    try {
        // Owns the child until it ends; touches nothing else.
        std::thread([owned = std::move(child)]() mutable { owned.wait(); }).detach();
    } catch (const std::system_error&) {
        std::abort();  // no thread to be had: a broken expectation, not a failure to handle
    }
}

std::vector<std::string> environment_without(std::span<const std::string_view> dropped) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text = *entry;
        const std::string_view name = text.substr(0, text.find('='));
        if (std::find(dropped.begin(), dropped.end(), name) == dropped.end()) env.emplace_back(text);
    }
    return env;
}

std::vector<std::string> environment_without_appimage_vars() {
    constexpr std::array<std::string_view, 4> appimage_vars{"APPIMAGE", "APPDIR", "ARGV0", "OWD"};
    return environment_without(appimage_vars);
}

}  // namespace velmora
