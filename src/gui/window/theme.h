// Whether the desktop wants dark windows, and a thread that follows it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "gui/window/frame_io.h"
#include "util/result.h"
#include "util/unique_fd.h"

namespace velmora {

// What the dark-mode chain looks at, one probe per source, so that tests can
// replace each one and see which were asked.
struct ThemeProbes {
    // An environment variable's bytes as they stand; none when unset.
    std::function<std::optional<std::string>(const char* name)> variable;
    // The portal's appearance colour-scheme; none when the portal gave no
    // unsigned 32-bit answer (no bus, an error, another type, its time limit).
    std::function<std::optional<std::uint32_t>()> portal_color_scheme;
    // What `gsettings get org.gnome.desktop.interface color-scheme` printed;
    // none when it could not run or did not finish in time.
    std::function<std::optional<std::string>()> gsettings_color_scheme;
};

// The probes of this process's environment, session bus and PATH.
ThemeProbes system_theme_probes();

// The chain, in order: VELMORA_SYNC_THEME exactly "dark" or "light"; the
// portal's colour-scheme when not 0 (1 is dark); "prefer-dark" anywhere in
// gsettings' output; ":dark" in GTK_THEME, lower-cased; else light.
bool detect_dark_mode(const ThemeProbes& probes);
// With the system's probes. Blocks up to about 4 s (2 s for the portal, 2 s
// for gsettings); any thread.
bool detect_dark_mode();

// ReadOne of org.freedesktop.appearance color-scheme from the desktop portal,
// on a session-bus connection of its own that is closed again before the
// return. Everything, the connection's set-up included, ends at `limit`.
std::optional<std::uint32_t> read_portal_color_scheme(std::chrono::milliseconds limit);

// Follows the desktop's preference after the first decision, by events
// only: one kept session-bus connection that hears the portal's
// SettingChanged for the appearance namespace (and its coming and going),
// and one `gsettings monitor org.gnome.desktop.interface color-scheme`
// child. Each event re-runs the chain on what the sources last said, with
// VELMORA_SYNC_THEME and GTK_THEME as they were at the start, swaps the
// answer into `dark` and asks for a repaint when it changed. At rest its
// thread sleeps with no deadline. A portal that leaves the bus is asked
// again (its error makes it silent); a broken bus makes it silent; a
// monitor that ends leaves gsettings to one `gsettings get` when the chain
// reaches it. A lost bus or monitor is tried again after 3 s, then at
// doubling pauses up to 5 minutes.
class ThemeWatcher {
public:
    // Stops the thread and ends the monitor child; waits at most for a
    // `gsettings get` in progress (2 s). UI thread.
    ~ThemeWatcher();
    ThemeWatcher(const ThemeWatcher&) = delete;
    ThemeWatcher& operator=(const ThemeWatcher&) = delete;

    // Starts following for `dark`, whose first value the caller has set.
    // With VELMORA_SYNC_THEME deciding there is nothing to follow: no thread
    // starts. Fails only when the thread (or its stop pipe) cannot be made.
    [[nodiscard]] static Result<std::unique_ptr<ThemeWatcher>> start(std::shared_ptr<std::atomic<bool>> dark,
                                                                     RepaintRequest repaint);

private:
    ThemeWatcher() = default;

    UniqueFd stop_;  // written to end the thread
    std::thread thread_;
};

}  // namespace velmora
