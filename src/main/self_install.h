// The AppImage's self-install at the agent's start: keep one installed copy
// in the user's data folder, register it with the desktop (icons and app-menu
// entry) at every start, and hand over to a freshly installed copy.
// Agent main thread only, before the engine thread starts.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "home/paths.h"
#include "util/result.h"
#include "util/unique_fd.h"

namespace velmora {

// Does nothing unless `base` is the default base folder and APPIMAGE is set.
// Returns none when the agent goes on starting (also after a failure, which
// is logged: the agent then runs from the AppImage it was started from), or
// the exit code with which run_app must return at once: 0 after the freshly
// installed copy was started, 1 when it could not be started. Only on that
// hand-over it resets `instance_lock` (releasing the lock, which the copy
// takes itself) just before starting the copy with `args` (this process's
// arguments after the program name) and an environment without APPIMAGE,
// APPDIR, ARGV0 and OWD. Blocking (copies the AppImage).
[[nodiscard]] std::optional<int> self_install(const BaseDir& base, UniqueFd& instance_lock,
                                              std::span<const std::string> args);

// The desktop step: copies every icon found under $APPDIR's hicolor theme
// (only when APPDIR is set) and writes the app-menu entry when it changed;
// returns the first error.
[[nodiscard]] Result<void> add_to_app_menu();

}  // namespace velmora
