// Starting child processes and owning them until they are reaped. Every other
// module that runs a program (captured commands, the sync application, npm,
// window processes, xdg-open) starts it here, so that all children start
// alike: fork and exec with an error pipe (a failed exec is reported to the
// caller), descriptors of this process never inherited, an empty signal mask
// and default dispositions (this process ignores SIGPIPE; its children must
// not), and the soft descriptor limit this process started with (the agent
// raises its own).
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "procs/process_handle.h"
#include "util/result.h"
#include "util/unique_fd.h"

namespace velmora {

enum class Stdio { inherit, null, pipe };

enum class ProcessGroup {
    inherit,      // stays in this process's group and session
    new_group,    // leads a new process group (its id is the child's pid)
    new_session,  // leads a new session and group, without a controlling terminal
};

struct Command {
    std::string program;                          // a path, or a name looked up along this process's PATH
    std::vector<std::string> args;                // after argv[0], which is `program`
    std::optional<std::vector<std::string>> env;  // "NAME=value" entries; none inherits this process's
    std::optional<std::filesystem::path> cwd;     // none keeps this process's working folder
    Stdio stdin_mode = Stdio::inherit;
    Stdio stdout_mode = Stdio::inherit;
    Stdio stderr_mode = Stdio::inherit;
    ProcessGroup group = ProcessGroup::inherit;
    // SIGTERM to the child when the thread that started it ends, the end of
    // this process included, however it ends: for a helper that must not
    // outlive us but reads nothing from us that would tell it we are gone.
    bool end_with_starting_thread = false;
};

struct ExitStatus {
    int code = -1;   // the exit code when it exited, else -1
    int signal = 0;  // the signal that ended it, else 0 (both unset: reaped elsewhere)
};

// Owner of one started child: the only caller of waitpid for it. Move-only;
// not shared between threads (hand a `handle()` to another thread instead).
// Destroying a child that has not been reaped kills it with SIGKILL and reaps
// it, so an owner never leaves a zombie or a stray process behind.
class Child {
public:
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    // The parent's ends of the pipes asked for; each can be taken once.
    UniqueFd take_stdin() { return std::move(stdin_); }
    UniqueFd take_stdout() { return std::move(stdout_); }
    UniqueFd take_stderr() { return std::move(stderr_); }
    // A handle another thread may use to signal or wait (e.g. terminate_tree).
    std::optional<ProcessHandle> handle() const { return handle_.duplicate(); }

    // Borrowed descriptor that polls readable once the child has ended, for
    // event loops; -1 on kernels without pidfds.
    int poll_fd() const { return handle_.poll_fd(); }
    // Sends `sig` to the child; false once it has been reaped or refused. Non-blocking.
    bool signal(int sig) const;
    // Sends `sig` to the child's whole process group; only for a child started
    // in its own group or session, and only until it is reaped (the unreaped
    // child keeps the group id from being reused). Non-blocking.
    bool signal_group(int sig) const;
    // True once the child has ended (reaped or not). Non-blocking.
    bool has_ended() const { return status_.has_value() || handle_.has_ended(); }
    // Blocks until the child ends or `deadline` passes; reaps it and returns
    // its status when it ended. Safe to call again after it was reaped.
    std::optional<ExitStatus> wait_until(std::chrono::steady_clock::time_point deadline);
    // Blocks until the child ends, reaps it and returns its status.
    ExitStatus wait();
    // Gives up the child unreaped and unsignalled: it counts as an adopted
    // orphan from now on, which reap_adopted_children reaps once it has ended
    // (for a child that was killed but may take its time to end, which no
    // thread should wait for). The Child is empty afterwards.
    void release_to_reaper();

private:
    friend Result<Child> spawn(const Command& command);
    Child(pid_t pid, ProcessHandle handle, bool own_group)
        : pid_(pid), own_group_(own_group), handle_(std::move(handle)) {}
    void kill_and_reap();

    pid_t pid_ = -1;
    bool own_group_ = false;
    ProcessHandle handle_;
    std::optional<ExitStatus> status_;  // set once reaped
    UniqueFd stdin_, stdout_, stderr_;
};

// Starts `command`. Fails when the program cannot be found or executed, the
// working folder cannot be entered, or a pipe cannot be made; nothing is left
// running then. Non-blocking; any thread.
[[nodiscard]] Result<Child> spawn(const Command& command);

// This process's environment as "NAME=value" entries, without the variables
// named in `dropped`.
std::vector<std::string> environment_without(std::span<const std::string_view> dropped);
// Without the variables the AppImage runtime sets (APPIMAGE, APPDIR, ARGV0,
// OWD), which must not reach a program that is not that AppImage.
std::vector<std::string> environment_without_appimage_vars();

// Hands `child` to a detached thread that waits for it and discards its
// status, so a program whose end nobody cares about leaves no zombie. When no
// thread can be started, the child is killed and reaped here and the error
// returned.
[[nodiscard]] Result<void> reap_child(Child child);

// Raises this process's soft limit on open descriptors to its hard limit (for
// the agent, which holds one per client connection). Every child started
// afterwards gets back the soft limit this process had at the first call, so
// that programs written for the common limit (select) never meet more. Call
// before other threads start.
void raise_descriptor_limit();
// The soft descriptor limit children get; none before raise_descriptor_limit.
std::optional<rlim_t> descriptor_limit_for_children();

}  // namespace velmora
