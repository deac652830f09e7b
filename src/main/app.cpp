#include "main/app.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "build_config.h"
#include "engine/app_process.h"
#include "engine/engine.h"
#include "gui/tray/tray.h"
#include "home/desktop_paths.h"
#include "ipc/control_client.h"
#include "ipc/control_server.h"
#include "ipc/socket_path.h"
#include "log/log.h"
#include "main/commands.h"
#include "main/desktop.h"
#include "main/notice_sink.h"
#include "main/notices.h"
#include "main/self_install.h"
#include "main/window_processes.h"
#include "procs/process_handle.h"
#include "procs/reaper.h"
#include "procs/spawn.h"
#include "procs/tree.h"
#include "status/shared_status.h"
#include "util/dev_timing.h"
#include "util/file_io.h"
#include "util/thread_start.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

namespace velmora {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Set only by the signal handler; the main loop reads it on every pass.
std::atomic<bool> quit_requested{false};

extern "C" void handle_quit_signal(int) { quit_requested.store(true); }

std::string host_name() {
    const auto text = read_file("/proc/sys/kernel/hostname");
    if (!text || !is_valid_utf8(*text)) return "";
    return std::string(trim_unicode_space(*text));
}

Settings read_settings(const std::filesystem::path& base) {
    const auto text = read_file(join_path(base, "sync-app.json"));
    if (!text) return Settings{};
    return settings_from_file_text(*text).value_or(Settings{});
}

// Takes the single-instance lock: once, or with `after_update` every 250 ms
// until a refusal comes 60 s after the first try. The descriptor is empty
// when another process holds the lock; an error when the file cannot be
// opened at all (the base folder is unusable, which no other agent explains).
[[nodiscard]] Result<UniqueFd> take_instance_lock(const std::filesystem::path& lock_path, bool after_update) {
    UniqueFd fd(::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    if (!fd) return fail_errno("open " + path_text(lock_path), errno);
    const auto first_try = Clock::now();
    for (;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
        if (errno == EINTR) continue;
        if (!after_update || Clock::now() - first_try >= 60s) return UniqueFd();
        std::this_thread::sleep_for(250ms);
    }
}

int hand_over_to_running_agent(const BaseDir& base, const std::filesystem::path& lock_path, bool autostart) {
    auto not_answering = [&](const Error& error) {
        write_stderr(fmt::format("Another Velmora Sync holds {} but does not answer ({}).\n", path_text(lock_path),
                                 error.message));
        return exit_failed;
    };
    auto client = connect_control_socket(control_socket_path(base));
    if (!client) return not_answering(client.error());
    // Whether the agent accepts `show` is its own business; an exchange that
    // failed means the user's start did nothing.
    if (!autostart)
        if (auto shown = command_accepted(**client, "show"); !shown) return not_answering(shown.error());
    return exit_ok;
}

void install_quit_signals() {
    struct sigaction action {};
    action.sa_handler = handle_quit_signal;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

// Everything the main loop owns; lives on the main thread alone.
class MainLoop {
public:
    MainLoop(std::shared_ptr<SharedStatus> status, AppEventChannel::Receiver events, AppEventChannel::Sender own_sender,
             TrayStarter tray_starter, std::unique_ptr<TrayHandle> tray, const BaseDir& base, bool autostart)
        : status_(std::move(status)),
          events_(std::move(events)),
          own_sender_(std::move(own_sender)),
          tray_starter_(std::move(tray_starter)),
          tray_(std::move(tray)),
          windows_(base),
          loop_started_(Clock::now()),
          next_tray_try_(loop_started_ + 60s),
          home_pending_(!autostart) {}

    // Runs passes until a Quit event or a quit signal.
    void run() {
        for (;;) {
            if (quit_requested.load()) return;
            std::optional<AppEvent> event;
            const auto got = events_.receive_until(Clock::now() + 200ms, event);
            if (got == AppEventChannel::Receiver::Status::value && handle(*event)) return;
            windows_.reap_windows();
            reap_orphans();
            decide_home_window();
            retry_tray();
        }
    }

    void quit(const std::optional<BoundSocket>& socket) {
        windows_.close_all();
        if (tray_) tray_->shutdown();
        events_.close();
        own_sender_ = AppEventChannel::Sender();
        status_->quitting.store(true);
        const std::int32_t pid = status_->child_pid.exchange(0);
        if (pid > 0) {
            log_app(fmt::format("Quitting: stopping Velmora Sync (pid {})", pid));
            terminate_app_tree(ProcessHandle::open_if_same({pid, status_->child_start_time.load()}),
                               status_->base.path);
            ::unlink(join_path(status_->base.path, "sync-app-child.json").c_str());
        }
        if (socket) remove_control_socket(*socket);
        log_app("Exited; Velmora Sync stopped.");
    }

private:
    // True when the event asks to quit.
    bool handle(AppEvent& event) {
        return std::visit(
            [&](auto& e) -> bool {
                using E = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<E, app_event::ShowSetup>) {
                    windows_.show_setup();
                    setup_asked_ = true;
                } else if constexpr (std::is_same_v<E, app_event::ShowPanel>) {
                    windows_.show_panel(e.position, Clock::now());
                } else if constexpr (std::is_same_v<E, app_event::ShowWindow>) {
                    windows_.show_window();
                } else if constexpr (std::is_same_v<E, app_event::Notify>) {
                    show_notice(e.notice);
                } else {
                    return true;
                }
                return false;
            },
            event);
    }

    // Orphans of this process's children land on it (it is a child
    // subreaper) and become zombies when they end, unless reaped here.
    void reap_orphans() {
        if (Clock::now() < next_orphan_reap_) return;
        next_orphan_reap_ = Clock::now() + 1s;
        reap_adopted_children();
    }

    void decide_home_window() {
        if (!home_pending_ || Clock::now() - loop_started_ <= 1500ms) return;
        home_pending_ = false;
        if (!setup_asked_ && !windows_.is_window_open(WindowKind::Setup))
            windows_.open_window(WindowKind::Home, std::nullopt);
    }

    // Every 60 s, and at once when a StatusNotifierWatcher comes onto the bus.
    // A tray whose service ended (the bus dropped its connection) is tried
    // again at once, but not sooner than 60 s after the loss before it, so
    // that a peer that can end it cannot make it restart without pause.
    void retry_tray() {
        if (tray_ && tray_->ended()) {
            tray_.reset();
            status_->set_tray(false);
            const auto now = Clock::now();
            next_tray_try_ = last_tray_loss_ ? std::max(now, *last_tray_loss_ + 60s) : now;
            last_tray_loss_ = now;
        }
        if (tray_) return;
        if (!tray_starter_.watcher_appeared() && Clock::now() < next_tray_try_) return;
        next_tray_try_ = Clock::now() + 60s;
        tray_ = tray_starter_.start(own_sender_);
        if (tray_) {
            log_app("A tray is available now; Velmora Sync's icon is in it");
            status_->set_tray(true);
        }
    }

    std::shared_ptr<SharedStatus> status_;
    AppEventChannel::Receiver events_;
    AppEventChannel::Sender own_sender_;
    TrayStarter tray_starter_;
    std::unique_ptr<TrayHandle> tray_;
    WindowProcesses windows_;
    Clock::time_point loop_started_;
    Clock::time_point next_tray_try_;
    std::optional<Clock::time_point> last_tray_loss_;
    bool home_pending_;
    bool setup_asked_ = false;
    Clock::time_point next_orphan_reap_{};
};

View first_view(const BaseDir& base, const Settings& settings) {
    View view;
    view.phase = Phase::SettingUp;
    view.computer = host_name();
    view.start_at_login = base.is_default && settings.start_at_login.value_or(true);
    view.can_start_at_login = base.is_default;
    view.version = std::string(build::version);
    view.can_uninstall = base.is_default && running_installed_appimage().has_value();
    view.log_path = path_text(join_path(base.path, "logs/sync.log"));
    return view;
}

// The engine thread, and a way to know it has ended.
struct EngineThread {
    std::thread thread;
    std::future<void> ended;
};

[[nodiscard]] Result<EngineThread> start_engine(EngineState state) {
    std::promise<void> ended;
    EngineThread engine;
    engine.ended = ended.get_future();
    auto thread = try_start_thread([state = std::move(state), ended = std::move(ended)]() mutable {
        ::pthread_setname_np(::pthread_self(), "engine");
        engine_thread_main(std::move(state));
        ended.set_value();
    });
    if (!thread) return tl::unexpected(thread.error());
    engine.thread = std::move(*thread);
    return engine;
}

// For a thread the agent cannot run without: one line in the log and on
// standard error, and the agent ends with code 1 instead of an abort.
int cannot_run_without(std::string_view what, const Error& error) {
    log_app_and_stderr(fmt::format("Could not start {}: {}", what, std::strerror(error.code)));
    return exit_failed;
}

}  // namespace

int run_app(const BaseDir& base, bool autostart, bool after_update, std::span<const std::string> args) {
    // One descriptor per client connection: the common soft limit of 1,024
    // would let a few hundred idle clients lock every other one out.
    raise_descriptor_limit();
    std::error_code ignored;
    // Owner only: the base folder will hold the sync application's sign-in data.
    if (std::filesystem::create_directories(base.path, ignored)) ::chmod(base.path.c_str(), 0700);
    const auto lock_path = join_path(base.path, "sync-app.lock");
    auto locked = take_instance_lock(lock_path, after_update);
    if (!locked) {
        write_stderr(fmt::format("Could not open {}: {}.\n", path_text(lock_path), std::strerror(locked.error().code)));
        return exit_failed;
    }
    UniqueFd instance_lock = std::move(*locked);
    if (!instance_lock) return hand_over_to_running_agent(base, lock_path, autostart);

    set_log_file(join_path(base.path, "logs/sync.log"));
    log_app(fmt::format("Velmora Sync for Linux {} ({}) started{} for {}", build::version, build::build_number,
                        autostart ? " at log-in" : "", path_text(base.path)));
    if (auto code = self_install(base, instance_lock, args)) return *code;

    install_quit_signals();
    // Inherited from a launcher that opened this agent for the user, the mark
    // would spare the sync application's whole tree at quit.
    ::unsetenv(opened_for_user_variable);
    // What the sync application leaves behind (a double-forked daemon, a
    // child it starts while it ends) then stays in this process's tree, where
    // the quit finds it, instead of going to init. A kernel that refuses
    // leaves them to init, as before; the agent works the same.
    (void)become_child_subreaper();
    auto [engine_sender, engine_receiver] = EngineChannel::make();
    const Settings settings = read_settings(base.path);
    auto status = std::make_shared<SharedStatus>(base, first_view(base, settings), engine_sender);
    EngineState engine_state(std::move(engine_receiver), engine_sender, base, settings, status);
    engine_state.launch_args.assign(args.begin(), args.end());
    engine_state.desktop = {.update_autostart = update_autostart, .remove_integration = remove_desktop_integration};
    auto started_engine = start_engine(std::move(engine_state));
    if (!started_engine) return cannot_run_without("the engine thread", started_engine.error());
    EngineThread engine = std::move(*started_engine);

    auto [event_sender, event_receiver] = AppEventChannel::make();
    status->install_notice_sink(make_notice_sink(event_sender));
    const auto socket = open_control_socket(status, std::make_shared<GuardedSender>(event_sender));
    if (!socket) {
        engine.thread.detach();
        return cannot_run_without("the control socket's accept thread", socket.error());
    }

    TrayStarter tray_starter(status);
    auto tray = tray_starter.start(event_sender);
    status->set_tray(tray != nullptr);
    if (!tray)
        log_app("No tray is available here (no StatusNotifierItem host); the window opens from the app menu instead");

    status->post(engine_command::Start{!autostart});
    MainLoop loop(status, std::move(event_receiver), std::move(event_sender), std::move(tray_starter), std::move(tray),
                  base, autostart);
    loop.run();
    loop.quit(*socket);
    // Give the engine a moment to see `quitting`: a download then removes its
    // partial file, an npm run is stopped as a tree, and a sync application
    // that the engine was stopping, or had just started, is stopped whole
    // (10 s grace and the kills after it), instead of being cut off by the
    // process ending. It never takes longer than that.
    status->wake_engine();
    engine.ended.wait_for(12s);
    engine.thread.detach();
    // What left the sync application's tree with another environment (a
    // child started with an emptied one, a process that forks and ends over
    // and over), windows that would not end and the helpers still running:
    // everything below the agent ends with it, but for the programs it opened
    // for the user.
    // Whatever still runs at the deadline has had SIGKILL; the agent ends anyway.
    (void)end_every_descendant(Clock::now() + app_stop_grace());
    return exit_ok;
}

}  // namespace velmora
