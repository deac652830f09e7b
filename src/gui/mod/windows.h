// The agent's table of window processes: each window is this executable
// started as `--window setup|panel|home`. Main thread only; no lock.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "gui/window/window_kind.h"
#include "main/paths.h"
#include "procs/spawn.h"

namespace velmora {

class WindowProcesses {
public:
    explicit WindowProcesses(BaseDir base) : base_(std::move(base)) {}
    // Starts `program` in place of this executable (tests: a stand-in window).
    WindowProcesses(BaseDir base, std::filesystem::path program)
        : base_(std::move(base)), program_(std::move(program)) {}
    WindowProcesses(const WindowProcesses&) = delete;

    // Drops every window that has ended (or cannot be asked); a panel that
    // ended by itself sets `panel_closed`. Non-blocking.
    void reap_windows();
    bool is_window_open(WindowKind kind);
    // Starts the window unless it runs; a failure is logged.
    void open_window(WindowKind kind, std::optional<std::pair<int, int>> position);
    // SIGTERM to the window; one that has not ended 3 s later is killed.
    // Reaps it and returns how it ended (none when it was not open).
    std::optional<ExitStatus> close_window(WindowKind kind);
    void close_all();

    // What the user's asks do to the windows. Setup takes precedence: while
    // it is open, neither the panel nor the home window opens.
    // The setup window in place of the home window.
    void show_setup();
    // The panel at `position`, or closed when it is open (the tray icon
    // toggles it). A panel that closed itself less than 0.5 s before `now`
    // is not reopened: the click on the icon that took its focus away is
    // the same click that asks for it.
    void show_panel(std::optional<std::pair<int, int>> position, std::chrono::steady_clock::time_point now);
    // The home window in place of the panel.
    void show_window();

    // When a panel was last found to have ended by itself.
    std::optional<std::chrono::steady_clock::time_point> panel_closed() const { return panel_closed_; }

    // The arguments a window process gets (after the program name).
    static std::vector<std::string> window_args(const BaseDir& base, WindowKind kind,
                                                std::optional<std::pair<int, int>> position);

private:
    BaseDir base_;
    std::optional<std::filesystem::path> program_;
    std::optional<std::chrono::steady_clock::time_point> panel_closed_;
    std::map<WindowKind, Child> children_;
};

}  // namespace velmora
