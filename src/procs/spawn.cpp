#include "procs/spawn.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "procs/reaper.h"
#include "util/thread_start.h"

extern char** environ;

namespace velmora {

namespace {

// Keeps a descriptor away from 0, 1 and 2, so that when this process runs
// with one of those closed, putting one pipe end in place in the child cannot
// overwrite another one that still has to be moved.
[[nodiscard]] Result<UniqueFd> above_stdio(int fd) {
    UniqueFd owned(fd);
    if (fd > 2) return owned;
    UniqueFd moved(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (!moved) return fail_errno("fcntl F_DUPFD_CLOEXEC", errno);
    return moved;
}

struct Pipe {
    UniqueFd read_end, write_end;
};

[[nodiscard]] Result<Pipe> make_pipe() {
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

void Child::release_to_reaper() {
    if (pid_ <= 0 || status_) return;
    OwnedChildren().remove(std::exchange(pid_, -1));
}

bool Child::signal(int sig) const { return pid_ > 0 && !status_ && handle_.signal(sig); }

bool Child::signal_group(int sig) const { return pid_ > 0 && !status_ && own_group_ && ::kill(-pid_, sig) == 0; }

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

namespace {

// The soft limit on open descriptors that children get back; 0 until
// raise_descriptor_limit has run. Process-wide, like the limit itself.
std::atomic<rlim_t> children_descriptor_limit{0};

// The child's report when it cannot become the program: the step that
// failed and its errno. Written to the error pipe before it exits; nothing
// arrives there once the exec has closed the pipe.
enum class Step : int { streams = 1, group, folder, parent, exec };
struct ChildFailure {
    Step step;
    int error;
};

[[noreturn]] void child_failed(int report_fd, Step step, int error) {
    const ChildFailure failure{step, error};
    [[maybe_unused]] const ssize_t n = ::write(report_fd, &failure, sizeof failure);
    ::_exit(127);
}

// Everything the forked child needs, prepared before the fork: after it the
// child may only make async-signal-safe calls.
struct ChildPlan {
    const Command* command;
    std::vector<char*> argv;
    char** envp;
    std::vector<std::string> candidates;  // exec tried on each, in order
    std::vector<const char*> candidate_texts;
    int stdio_from[3];  // the child's end of a pipe for each stream, else -1
    const char* cwd;
    std::optional<rlimit> descriptor_limit;
    int report_fd;
    pid_t parent;
};

// Where execvp would look: a program with a "/" as it is, else each
// folder of this process's PATH (an empty folder is the working folder).
std::vector<std::string> exec_candidates(const std::string& program) {
    if (program.empty()) return {};
    if (program.find('/') != std::string::npos) return {program};
    const char* path_var = std::getenv("PATH");
    const std::string_view path = path_var ? path_var : "/bin:/usr/bin";
    std::vector<std::string> out;
    for (size_t begin = 0;;) {
        const size_t colon = path.find(':', begin);
        const std::string_view folder = path.substr(begin, colon == std::string_view::npos ? colon : colon - begin);
        out.push_back(folder.empty() ? program : std::string(folder) + "/" + program);
        if (colon == std::string_view::npos) break;
        begin = colon + 1;
    }
    return out;
}

// The child between fork and exec: async-signal-safe calls only. All signals
// are blocked on entry (inherited from the forking thread).
[[noreturn]] void become_program(const ChildPlan& plan) {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigemptyset(&default_action.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &default_action, nullptr);  // SIGKILL etc. refuse: fine

    const ProcessGroup group = plan.command->group;
    if (group == ProcessGroup::new_group && ::setpgid(0, 0) != 0) child_failed(plan.report_fd, Step::group, errno);
    if (group == ProcessGroup::new_session && ::setsid() < 0) child_failed(plan.report_fd, Step::group, errno);

    const Stdio modes[3] = {plan.command->stdin_mode, plan.command->stdout_mode, plan.command->stderr_mode};
    for (int target = 0; target < 3; ++target) {
        int from = plan.stdio_from[target];
        if (modes[target] == Stdio::null) {
            from = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
            if (from < 0) child_failed(plan.report_fd, Step::streams, errno);
            if (from == target) continue;  // opened right where it belongs, without close-on-exec
        }
        // dup2 clears close-on-exec on the copy; every other descriptor of
        // this process is close-on-exec and stays out of the program. The
        // pipe ends are above 2, so no stream overwrites one still to be moved.
        if (from >= 0 && ::dup2(from, target) < 0) child_failed(plan.report_fd, Step::streams, errno);
        if (modes[target] == Stdio::null) ::close(from);
    }
    if (plan.cwd && ::chdir(plan.cwd) != 0) child_failed(plan.report_fd, Step::folder, errno);
    if (plan.command->end_with_starting_thread) {
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) child_failed(plan.report_fd, Step::parent, errno);
        // A parent that ended before the prctl sends nothing: we were adopted.
        if (::getppid() != plan.parent) ::_exit(127);
    }
    // Lowering a soft limit cannot be refused.
    if (plan.descriptor_limit) ::setrlimit(RLIMIT_NOFILE, &*plan.descriptor_limit);

    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // As execvp: a missing candidate, or one not allowed, is passed over;
    // EACCES wins over ENOENT at the end.
    int error = ENOENT;
    bool denied = false;
    for (const char* candidate : plan.candidate_texts) {
        if (candidate == nullptr) break;
        ::execve(candidate, plan.argv.data(), plan.envp);
        error = errno;
        if (error == EACCES) {
            denied = true;
        } else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV && error != ETIMEDOUT) {
            denied = false;
            break;
        }
    }
    child_failed(plan.report_fd, Step::exec, denied ? EACCES : error);
}

}  // namespace

void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    rlim_t unset = 0;
    children_descriptor_limit.compare_exchange_strong(unset, limit.rlim_cur);  // the first call's soft limit
    if (limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::optional<rlim_t> descriptor_limit_for_children() {
    const rlim_t limit = children_descriptor_limit.load();
    if (limit == 0) return std::nullopt;
    return limit;
}

Result<Child> spawn(const Command& command) {
    // Everything the child needs is built before it starts.
    ChildPlan plan{};
    plan.command = &command;
    plan.argv = c_strings(command.args, &command.program);
    std::vector<char*> envp;
    if (command.env) envp = c_strings(*command.env, nullptr);
    plan.envp = command.env ? envp.data() : environ;
    plan.candidates = exec_candidates(command.program);
    for (const std::string& candidate : plan.candidates) plan.candidate_texts.push_back(candidate.c_str());
    plan.candidate_texts.push_back(nullptr);
    plan.cwd = command.cwd ? command.cwd->c_str() : nullptr;
    if (auto soft = descriptor_limit_for_children()) {
        rlimit now{};
        if (::getrlimit(RLIMIT_NOFILE, &now) == 0 && *soft < now.rlim_cur)
            plan.descriptor_limit = rlimit{*soft, now.rlim_max};
    }

    UniqueFd parent_ends[3];
    UniqueFd child_ends[3];  // closed here when spawn returns
    const Stdio modes[3] = {command.stdin_mode, command.stdout_mode, command.stderr_mode};
    for (int target = 0; target < 3; ++target) {
        plan.stdio_from[target] = -1;
        if (modes[target] != Stdio::pipe) continue;
        auto pipe = make_pipe();
        if (!pipe) return tl::unexpected(pipe.error());
        const bool child_reads = target == 0;
        child_ends[target] = std::move(child_reads ? pipe->read_end : pipe->write_end);
        parent_ends[target] = std::move(child_reads ? pipe->write_end : pipe->read_end);
        plan.stdio_from[target] = child_ends[target].get();
    }
    auto report = make_pipe();
    if (!report) return tl::unexpected(report.error());
    plan.report_fd = report->write_end.get();
    plan.parent = ::getpid();

    // Signals stay blocked from the fork until the child has put the
    // default actions in place, so that none of this process's handlers
    // runs in the child.
    sigset_t all, old_mask;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old_mask);
    pid_t pid;
    int fork_error;
    {
        // Recorded before anyone who lists this process's children can take
        // the lock: a reaper of adopted orphans must never take its status.
        // The child never touches the lock: it only runs async-signal-safe
        // calls until its exec.
        OwnedChildren owned;
        pid = ::fork();
        if (pid == 0) become_program(plan);
        fork_error = errno;
        if (pid > 0) owned.add(pid);
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    report->write_end.reset();
    if (pid < 0) return fail_errno("fork for " + command.program, fork_error);

    ChildFailure failure{};
    ssize_t got;
    do {
        got = ::read(report->read_end.get(), &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    if (got != 0) {
        // The child did not reach the program (or the report could not be
        // read): it has exited or is made to.
        if (got != static_cast<ssize_t>(sizeof failure)) {
            failure = {Step::exec, got < 0 ? errno : EIO};
            ::kill(pid, SIGKILL);
        }
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
        OwnedChildren().remove(pid);
        switch (failure.step) {
            case Step::streams:
                return fail_errno("set up the standard streams of " + command.program, failure.error);
            case Step::group:
                return fail_errno("start a process group for " + command.program, failure.error);
            case Step::folder:
                return fail_errno("chdir " + command.cwd->native() + " for " + command.program, failure.error);
            case Step::parent:
                return fail_errno("tie " + command.program + " to this process's end", failure.error);
            case Step::exec:
                break;
        }
        return fail_errno("exec " + command.program, failure.error);
    }

    auto handle = ProcessHandle::open(pid);
    if (!handle) {
        const int err = errno;
        // Without a handle the child could not be waited for safely: undo the start.
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
        OwnedChildren().remove(pid);
        return fail_errno("pidfd_open " + std::to_string(pid), err);
    }
    Child child(pid, std::move(*handle), command.group != ProcessGroup::inherit);
    child.stdin_ = std::move(parent_ends[0]);
    child.stdout_ = std::move(parent_ends[1]);
    child.stderr_ = std::move(parent_ends[2]);
    return child;
}

Result<void> reap_child(Child child) {
    // The thread owns the child until it ends and touches nothing else.
    return start_detached([owned = std::move(child)]() mutable { owned.wait(); });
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
