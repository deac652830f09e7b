#include "engine/app_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "build_config.h"
#include "engine/engine.h"
#include "engine/setup.h"
#include "home/paths.h"
#include "log/log.h"
#include "procs/proc_info.h"
#include "procs/search_path.h"
#include "procs/tree.h"
#include "util/dev_timing.h"
#include "util/file_io.h"
#include "util/line_reader.h"
#include "util/thread_start.h"
#include "util/utf8.h"

namespace velmora {

namespace {

using namespace std::chrono_literals;

std::string child_file_text(std::int32_t pid) { return fmt::format("{{\"pid\":{}}}", pid); }

// A child's output line is kept up to this many bytes; the rest of a longer
// one is read and dropped, so a child that never ends its line can neither
// grow the agent's memory nor block on a full pipe.
constexpr size_t child_line_cap = 64 * 1024;

// What the log shows of a line longer than the cap: its first part and a note.
std::string cut_line_text(const std::string& part) {
    return fmt::format("{} [line cut: longer than {} bytes]", part, child_line_cap);
}

// Reads one output pipe to its end, handing each line (without "\n" and a
// "\r" before it; invalid UTF-8 replaced; cut at the cap, with `cut` set) to
// `on_line`, which returns false to stop. Owns `pipe` and closes it.
template <typename OnLine>
void read_lines(UniqueFd pipe, int cancel_fd, OnLine on_line) {
    LineReader reader(pipe.get(), child_line_cap, cancel_fd);
    std::string line;
    for (;;) {
        int err = 0;
        bool cut = false;
        if (reader.read_capped_line(line, cut, err) != LineReader::Status::line) return;
        if (!cut) strip_line_end(line);
        if (!on_line(is_valid_utf8(line) ? line : utf8_lossy(line), cut)) return;
    }
}

// One per output pipe of the sync application: owns the pipe and a sender.
void forward_app_lines(UniqueFd pipe, EngineChannel::Sender sender, std::uint64_t generation) {
    run_logging_escapes("Reading Velmora Sync's output", [&] {
        read_lines(std::move(pipe), -1, [&](const std::string& line, bool cut) {
            // Only the first part of a cut line is known: it is logged but not
            // acted on (a cut approval link would be a wrong one).
            if (cut) {
                log_line("sync", cut_line_text(line));
                return true;
            }
            log_line("sync", line);
            return sender.send(engine_command::ChildLine{generation, line});
        });
    });
}

// One per sync-application child: the only owner of its process.
void watch_app_exit(Child child, EngineChannel::Sender sender, std::uint64_t generation) {
    run_logging_escapes("Watching Velmora Sync", [&] {
        const ExitStatus status = child.wait();
        std::string reason = status.code >= 0    ? fmt::format("exit code {}", status.code)
                             : status.signal > 0 ? fmt::format("signal {}", status.signal)
                                                 : std::string("unknown");
        sender.send(engine_command::ChildExited{generation, std::move(reason)});
    });
}

struct SharedOutput {
    std::mutex lock;
    std::condition_variable finished;
    std::string text;  // guarded by `lock`
    int running = 2;   // collectors still reading; guarded by `lock`
};

// One per output pipe of a run_node process.
void collect_output_lines(UniqueFd pipe, int cancel_fd, SharedOutput& out) {
    // Memory running out ends the collecting of this pipe (it is closed) and
    // nothing else; the command's code is still its own.
    run_logging_escapes("Collecting a Node.js command's output", [&] {
        read_lines(std::move(pipe), cancel_fd, [&](const std::string& line, bool cut) {
            const std::string text = cut ? cut_line_text(line) : line;
            log_line("sync", text);
            std::lock_guard guard(out.lock);
            if (out.text.size() < node_output_cap) {
                out.text += text;
                out.text += '\n';
            }
            return true;
        });
    });
    std::lock_guard guard(out.lock);
    --out.running;
    out.finished.notify_all();
}

// Joins a run_node's collectors on every way out of it, an exception on the
// engine thread included: they refer to its output buffer, which must
// outlive them. When they have not been joined by then, the cancel pipe
// first tells them to stop, since the process may still hold their pipes.
class CollectorJoiner {
public:
    explicit CollectorJoiner(int cancel_fd) : cancel_fd_(cancel_fd) {}
    CollectorJoiner(const CollectorJoiner&) = delete;
    CollectorJoiner& operator=(const CollectorJoiner&) = delete;
    ~CollectorJoiner() {
        bool cancelled = false;
        for (std::thread* thread : {&out, &err}) {
            if (!thread->joinable()) continue;
            if (!cancelled) {
                // A failed write can only mean a full pipe: already cancelled.
                [[maybe_unused]] ssize_t ignored_write = ::write(cancel_fd_, "x", 1);
                cancelled = true;
            }
            thread->join();
        }
    }
    std::thread out, err;

private:
    int cancel_fd_;
};

// Starts the two line readers and the exit watcher of a new sync-application
// child. When one of them cannot start, the child is killed and reaped before
// this returns (with `child` here, or with the watcher's arguments); a reader
// that did start ends at the end of its pipe.
[[nodiscard]] Result<void> follow_app_child(Child child, const EngineChannel::Sender& sender,
                                            std::uint64_t generation) {
    auto out = try_start_thread(forward_app_lines, child.take_stdout(), sender, generation);
    if (!out) return tl::unexpected(out.error());
    out->detach();
    auto err = try_start_thread(forward_app_lines, child.take_stderr(), sender, generation);
    if (!err) return tl::unexpected(err.error());
    err->detach();
    auto watcher = try_start_thread(watch_app_exit, std::move(child), sender, generation);
    if (!watcher) return tl::unexpected(watcher.error());
    watcher->detach();
    return {};
}

}  // namespace

Command node_command(const EngineState& state, std::vector<std::string> args,
                     const std::optional<std::filesystem::path>& cwd, bool node_bin_first) {
    const fs::path base = state.base.path;
    Command command;
    command.program = node_binary(base).native();
    command.args = std::move(args);
    command.cwd = cwd ? *cwd : base;

    const std::string login = state.login_path ? *state.login_path : login_shell_path();
    const std::string bin = path_text(join_path(node_dir(base), "bin"));
    const char* node_options = std::getenv("NODE_OPTIONS");
    const std::string_view options = node_options && is_valid_utf8(node_options) ? node_options : "";
    const bool system_ca = options.find("--use-system-ca") == std::string_view::npos &&
                           options.find("--use-openssl-ca") == std::string_view::npos &&
                           options.find("--use-bundled-ca") == std::string_view::npos;

    std::vector<std::pair<std::string, std::string>> set = {
        {"PATH", node_bin_first ? bin + ":" + login : login + ":" + bin},
        {"ZORVEK_HOME", path_text(base)},
        {"ZORVEK_HOSTED_APP_URL", hosted_app_url()},
        {"VELMORA_SYNC_URL", sync_package_url()},
        {"VELMORA_SYNC_APP", std::string(build::version)},
        {"VELMORA_SYNC_FROM_APP", "1"},
        {"npm_config_update_notifier", "false"},
        {"npm_config_fund", "false"},
        {"npm_config_audit", "false"},
        {"NO_COLOR", "1"},
    };
    if (system_ca) set.emplace_back("NODE_USE_SYSTEM_CA", "1");

    std::vector<std::string_view> dropped{"APPIMAGE", "APPDIR", "ARGV0", "OWD"};
    for (const auto& [key, value] : set) dropped.push_back(key);
    std::vector<std::string> env = environment_without(dropped);
    for (auto& [key, value] : set) env.push_back(key + "=" + value);
    command.env = std::move(env);
    return command;
}

void start_app(EngineState& state) {
    SharedStatus& shared = *state.shared;
    if (shared.quitting.load() || state.child) return;
    const fs::path base = state.base.path;
    const fs::path entry = installed_dist_entry(base);
    std::error_code ec;
    if (!fs::exists(entry, ec) || !fs::exists(node_binary(base), ec)) {
        restart_app(state, state.open_browser);
        return;
    }
    state.restart_at.reset();
    state.connected_once = state.port_in_use = state.other_copy = false;
    state.approval_url.reset();

    Command command =
        node_command(state, {entry.native(), "sync", "--base-dir", base.native(), "--app"}, std::nullopt, false);
    command.stdin_mode = command.stdout_mode = command.stderr_mode = Stdio::pipe;
    auto could_not_start = [&](const Error& error) {
        log_app("Velmora Sync could not start: " + error.message);
        stop_and_retry(
            state, "Velmora Sync could not start. It tries again in 15 minutes; choose Try again to try now.", false);
    };
    auto child = spawn(command);
    if (!child) return could_not_start(child.error());
    const std::uint64_t generation = ++state.generation;
    const std::int32_t pid = child->pid();
    AppChild record;
    record.pid = pid;
    // Read before the exit watcher exists: until it reaps the child, the id is the child's.
    if (auto stat = read_proc_stat(pid)) record.start_time = stat->start_time;
    record.handle = child->handle();
    record.stdin_pipe = child->take_stdin();
    if (auto followed = follow_app_child(std::move(*child), state.inbox_sender, generation); !followed) {
        // The child is gone; whatever a reader of it still sends is outdated.
        ++state.generation;
        return could_not_start(followed.error());
    }

    {
        const fs::path file = join_path(base, "sync-app-child.json");
        const std::string text = child_file_text(pid);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            (void)write_all(fd, text);  // a failed write is ignored: the file only helps a later start
            ::close(fd);
        }
    }
    const bool quit_began = publish_child_pid(shared, {pid, record.start_time});
    log_app(fmt::format("Started Velmora Sync {} (pid {}, --app)", state.settings.sync_version.value_or("?"), pid));
    record.started_at = state.clock.mono();
    state.child = std::move(record);
    if (quit_began) {
        // The quit path may have looked before the pid was there.
        stop_app(state);
        return;
    }
    set_phase(shared, Phase::Connecting, std::nullopt);
    state.agents_at = state.clock.mono() + 3s;
}

void restart_app(EngineState& state, bool open_browser) {
    if (open_browser) state.open_browser = true;
    stop_app(state);
    set_busy(*state.shared, true);
    auto ready = run_setup(state);
    end_busy(state);
    if (ready)
        start_app(state);
    else
        stop_with_error(state, std::move(ready.error()));
}

void stop_app(EngineState& state) {
    state.restart_at.reset();
    if (!state.child) return;
    AppChild child = std::move(*state.child);
    state.child.reset();
    ++state.generation;
    // The quit path may have taken the child already; then it stops the tree
    // and removes the file.
    if (take_child_stop(*state.shared)) {
        log_app(fmt::format("Stopping Velmora Sync (pid {})", child.pid));
        if (child.handle)
            terminate_app_tree(child.handle, state.base.path);
        else
            terminate_app_tree(ProcessHandle::open_if_same({child.pid, child.start_time}), state.base.path);
        ::unlink(join_path(state.base.path, "sync-app-child.json").c_str());
    }
    child.stdin_pipe.reset();
}

bool publish_child_pid(SharedStatus& shared, const ProcessIdentity& child) {
    shared.child_start_time.store(child.start_time);
    shared.child_pid.exchange(child.pid);
    // Read after the swap (both sequentially consistent): a quit that has not
    // begun by now swaps after it, and so finds this pid.
    return shared.quitting.load();
}

bool take_child_stop(SharedStatus& shared) { return shared.child_pid.exchange(0) != 0; }

std::vector<std::string> node_tree_marker(const std::filesystem::path& base) {
    return {"ZORVEK_HOME=" + path_text(base), "VELMORA_SYNC_FROM_APP=1"};
}

void terminate_app_tree(const std::optional<ProcessHandle>& root, const std::filesystem::path& base) {
    // An orphan of the tree that landed here carries the environment it was
    // started with; the agent's own other children (windows, notices, the
    // browser and what it leaves behind) do not.
    AdoptedFilter ours = [marker = node_tree_marker(base)](pid_t pid) { return environment_has(pid, marker); };
    if (root)
        terminate_tree(*root, app_stop_grace(), ours);
    else
        kill_adopted_tree(ours);
}

SetupResult<NodeOutput> run_node(EngineState& state, std::vector<std::string> args,
                                 const std::optional<std::filesystem::path>& cwd, std::uint64_t limit_secs,
                                 bool node_bin_first) {
    std::error_code ignored;
    fs::create_directories(state.base.path, ignored);
    const std::string label = args.size() >= 2 ? args[1] : "node";
    // Readable once the collectors must give up on a pipe that a process
    // left behind still holds open. Made first, so that its failure leaves
    // nothing running.
    int cancel_pipe[2];
    if (::pipe2(cancel_pipe, O_CLOEXEC) != 0)
        return tl::unexpected(setup_error_from_io("starting Node.js", fail_errno("pipe2", errno).value()));
    UniqueFd cancel_read(cancel_pipe[0]), cancel_write(cancel_pipe[1]);
    Command command = node_command(state, std::move(args), cwd, node_bin_first);
    command.stdin_mode = Stdio::null;
    command.stdout_mode = command.stderr_mode = Stdio::pipe;
    auto child = spawn(command);
    if (!child) return tl::unexpected(setup_error_from_io("starting Node.js", child.error()));

    SharedOutput out;
    // Declared after `out` and the child, so it goes before them.
    CollectorJoiner collectors(cancel_write.get());
    auto out_reader = try_start_thread(collect_output_lines, child->take_stdout(), cancel_read.get(), std::ref(out));
    if (!out_reader) return tl::unexpected(setup_error_from_io("starting Node.js", out_reader.error()));
    collectors.out = std::move(*out_reader);
    auto err_reader = try_start_thread(collect_output_lines, child->take_stderr(), cancel_read.get(), std::ref(out));
    if (!err_reader) {
        // The collector that runs stops through the cancel pipe.
        child->signal(SIGKILL);
        child->wait();
        return tl::unexpected(setup_error_from_io("starting Node.js", err_reader.error()));
    }
    collectors.err = std::move(*err_reader);

    NodeOutput result;
    const auto started = state.clock.mono();
    for (;;) {
        if (auto status = child->wait_until(std::chrono::steady_clock::now() + 100ms)) {
            result.code = status->code;
            break;
        }
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(state.clock.mono() - started);
        if (static_cast<std::uint64_t>(elapsed.count()) >= limit_secs || state.shared->quitting.load()) {
            log_app(fmt::format("Stopping {} (timed out or quitting)", label));
            if (auto handle = child->handle())
                terminate_tree(*handle, 5s);
            else
                terminate_tree(child->pid(), 5s);
            child->wait();
            result.code = -1;
            break;
        }
    }
    // The collectors end when every writer of their pipes has gone; a
    // process left behind holding one gets a few seconds, then is let go.
    {
        std::unique_lock guard(out.lock);
        if (!out.finished.wait_for(guard, 3s, [&] { return out.running == 0; })) {
            [[maybe_unused]] ssize_t ignored_write = ::write(cancel_write.get(), "x", 1);
        }
    }
    collectors.out.join();
    collectors.err.join();
    std::lock_guard guard(out.lock);
    result.output = std::move(out.text);
    return result;
}

}  // namespace velmora
