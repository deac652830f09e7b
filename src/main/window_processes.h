// The agent's table of window processes: each window is this executable
// started as `--window setup|panel|home`. Main thread only; no lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gui/window/window_kind.h"
#include "home/paths.h"
#include "procs/spawn.h"

namespace velmora {

class WindowProcesses {
public:
    // Brings the window of the window process `pid` to the front.
    using RaiseWindow = std::function<void(pid_t pid)>;

    // Raises windows through the X server's window manager.
    explicit WindowProcesses(BaseDir base);
    // Starts `program` in place of this executable and raises windows with
    // `raise`, or not at all (tests: a stand-in window).
    WindowProcesses(BaseDir base, std::filesystem::path program, RaiseWindow raise = {})
        : base_(std::move(base)), program_(std::move(program)), raise_(std::move(raise)) {}
    WindowProcesses(const WindowProcesses&) = delete;
    // Kills the windows still closing and hands them to the reaper, without
    // waiting; the open ones are killed and reaped.
    ~WindowProcesses();

    // Drops every window that has ended (or cannot be asked); a panel that
    // ended by itself sets `panel_closed`. Reaps the closed windows that have
    // ended, and kills those that outlast their grace. Non-blocking.
    void reap_windows();
    bool is_window_open(WindowKind kind);
    // Starts the window unless it runs; a failure is logged.
    void open_window(WindowKind kind, std::optional<std::pair<int, int>> position);
    // SIGTERM to the window, and returns at once (false when it was not
    // open): reap_windows reaps it once it has ended, and kills it when it
    // has not ended 3 s later. A killed window goes to the reaper of adopted
    // orphans: one stuck in the kernel must not hold up whoever would wait.
    bool close_window(WindowKind kind);
    // At quit: SIGTERM to every window, a wait of up to 3 s for them all,
    // then SIGKILL to those left, which go to the reaper. Blocks up to 3 s.
    void close_all();
    // Windows asked to close that have not yet ended or been killed.
    size_t closing() const { return closing_.size(); }

    // What the user's asks do to the windows. Setup takes precedence: while
    // it is open, neither the panel nor the home window opens. A window is
    // never started twice; where the user asked to see one that is open, it
    // is brought to the front instead.
    // The setup window in place of the home window.
    void show_setup();
    // The panel at `position`, or closed when it is open (the tray icon
    // toggles it). A panel that closed itself less than 0.5 s before `now`
    // is not reopened: the click on the icon that took its focus away is
    // the same click that asks for it.
    void show_panel(std::optional<std::pair<int, int>> position, std::chrono::steady_clock::time_point now);
    // The home window in place of the panel; the setup window, or the home
    // window, brought to the front when it is open.
    void show_window();

    // When a panel was last found to have ended by itself.
    std::optional<std::chrono::steady_clock::time_point> panel_closed() const { return panel_closed_; }

    // The arguments a window process gets (after the program name).
    static std::vector<std::string> window_args(const BaseDir& base, WindowKind kind,
                                                std::optional<std::pair<int, int>> position);

private:
    // Asks for the open window of `kind` to come to the front.
    void raise(WindowKind kind);

    BaseDir base_;
    std::optional<std::filesystem::path> program_;
    RaiseWindow raise_;
    std::optional<std::chrono::steady_clock::time_point> panel_closed_;
    std::map<WindowKind, Child> children_;
    // Closed windows within their grace, each with the time it runs out.
    std::vector<std::pair<Child, std::chrono::steady_clock::time_point>> closing_;
};

}  // namespace velmora
