// Whether the desktop wants dark windows, and a thread that follows it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "gui/window/frame_io.h"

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

// Starts the theme thread: re-checks every 3 s and repaints only on a change.
// It runs until the process ends; a process that cannot start it ends.
void watch_theme(std::shared_ptr<std::atomic<bool>> dark, RepaintRequest repaint);

// The theme thread's loop: waits `interval`, calls `detect`, swaps the result
// into `dark` and asks for a repaint when it differs from the value before;
// again until `stop` is requested (checked during each wait).
void follow_theme(std::atomic<bool>& dark, const RepaintRequest& repaint, const std::function<bool()>& detect,
                  std::chrono::milliseconds interval, std::stop_token stop);

}  // namespace velmora
