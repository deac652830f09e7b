/*
 * Runs each window as a child process of this executable and keeps it in children_ under its kind,
 * so no kind runs twice. close_window sends SIGTERM and moves the child into closing_ with a
 * deadline. reap_windows, which the query and show methods call first, reaps children that have
 * ended and kills closers past that deadline. The show methods apply the user's asks: an open
 * setup window blocks the panel and home windows, the panel toggles, and an open window is raised
 * rather than started again.
 */
#include "main/window_processes.h"

#include <csignal>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "gui/window_activation.h"
#include "log/log.h"

namespace velmora {

namespace {
// How long a closed window may take to end before it is killed; close_all blocks at most this
// long.
constexpr std::chrono::seconds window_stop_grace{3};
// A panel that ended by itself within this time is not reopened by show_panel.
constexpr std::chrono::milliseconds panel_reopen_pause{500};
}  // namespace

// Without a program path, open_window starts /proc/self/exe. Any failure to raise a window is
// ignored.
WindowProcesses::WindowProcesses(BaseDir base)
    : base_(std::move(base)), raise_([](pid_t pid) {
          // Silent like the ask it answers: a window still starting has no
          // window to raise yet, and shows in front once it maps.
          (void)activate_window_of_process(pid);
      }) {}

std::vector<std::string> WindowProcesses::window_args(const BaseDir& base, WindowKind kind,
                                                      std::optional<std::pair<int, int>> position) {
    // Example: the panel at (100, 20) under the base /tmp/b, which is not the default, gives
    // --window panel --base-dir /tmp/b --at 100,20.
    std::vector<std::string> args{"--window", std::string(window_word(kind))};
    if (!base.is_default) {
        args.emplace_back("--base-dir");
        args.push_back(base.path.native());
    }
    if (position) {
        args.emplace_back("--at");
        args.push_back(fmt::format("{},{}", position->first, position->second));
    }
    return args;
}

// Only closing windows are handled here: each is killed and handed off, never waited for.
WindowProcesses::~WindowProcesses() {
    for (auto& [child, grace_end] : closing_) {
        child.signal(SIGKILL);
        child.release_to_reaper();
    }
}

void WindowProcesses::reap_windows() {
    // Kinds are gathered first, because extracting from the map while iterating it would break the
    // loop.
    std::vector<WindowKind> finished;
    for (auto& [kind, child] : children_)
        if (child.has_ended()) finished.push_back(kind);
    for (const WindowKind kind : finished) {
        auto node = children_.extract(kind);
        node.mapped().wait();  // has ended: reaps at once
        // Only a panel that ended on its own sets this; close_window has already removed a panel
        // it closed.
        if (kind == WindowKind::Panel) panel_closed_ = std::chrono::steady_clock::now();
    }
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(closing_, [&](std::pair<Child, std::chrono::steady_clock::time_point>& entry) {
        Child& child = entry.first;
        if (child.has_ended()) {
            child.wait();  // has ended: reaps at once
            return true;
        }
        if (now < entry.second) return false;
        child.signal(SIGKILL);
        child.release_to_reaper();
        return true;
    });
}

bool WindowProcesses::is_window_open(WindowKind kind) {
    reap_windows();
    return children_.contains(kind);
}

void WindowProcesses::open_window(WindowKind kind, std::optional<std::pair<int, int>> position) {
    if (is_window_open(kind)) return;
    std::error_code ec;
    // If the link cannot be read, ec is set and the window is silently not opened.
    const auto exe = program_ ? *program_ : std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return;
    Command command;
    command.program = exe.native();
    command.args = window_args(base_, kind, position);
    command.stdin_mode = Stdio::null;
    auto child = spawn(command);
    if (!child) {
        log_app(fmt::format("Could not open the {} window: {}", window_word(kind), child.error().message));
        return;
    }
    children_.emplace(kind, std::move(*child));
}

bool WindowProcesses::close_window(WindowKind kind) {
    auto node = children_.extract(kind);
    if (node.empty()) return false;
    // A window handles no signal, so SIGTERM ends it at once; one that is
    // stuck (in a driver, say) must not hang the main loop, which goes on
    // while the window ends.
    node.mapped().signal(SIGTERM);
    closing_.emplace_back(std::move(node.mapped()), std::chrono::steady_clock::now() + window_stop_grace);
    return true;
}

void WindowProcesses::close_all() {
    while (!children_.empty()) close_window(children_.begin()->first);
    // Each keeps the grace it was given when it was closed.
    for (auto& [child, grace_end] : closing_) child.wait_until(grace_end);
    // Anything still running after its grace is killed and handed to the reaper, so quitting waits
    // no longer than that.
    for (auto& [child, grace_end] : closing_) {
        if (child.has_ended()) {
            child.wait();
        } else {
            child.signal(SIGKILL);
            child.release_to_reaper();
        }
    }
    closing_.clear();
}

void WindowProcesses::show_setup() {
    close_window(WindowKind::Home);
    open_window(WindowKind::Setup, std::nullopt);
}

void WindowProcesses::show_panel(std::optional<std::pair<int, int>> position,
                                 std::chrono::steady_clock::time_point now) {
    reap_windows();
    // An open panel is closed, because the tray click toggles it.
    if (children_.contains(WindowKind::Panel)) {
        close_window(WindowKind::Panel);
    } else if (panel_closed_ && now - *panel_closed_ < panel_reopen_pause) {
        // The click that ended the panel must not reopen it.
    } else if (!children_.contains(WindowKind::Setup)) {
        close_window(WindowKind::Home);
        open_window(WindowKind::Panel, position);
    }
}

void WindowProcesses::show_window() {
    // The setup window takes precedence: it is raised, and the panel and home windows stay as they
    // are.
    if (is_window_open(WindowKind::Setup)) {
        raise(WindowKind::Setup);
        return;
    }
    close_window(WindowKind::Panel);
    if (children_.contains(WindowKind::Home))
        raise(WindowKind::Home);
    else
        open_window(WindowKind::Home, std::nullopt);
}

void WindowProcesses::raise(WindowKind kind) {
    const auto found = children_.find(kind);
    if (found != children_.end() && raise_) raise_(found->second.pid());
}

}  // namespace velmora
