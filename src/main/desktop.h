// Desktop integration: how the installed AppImage, the app-menu entry, its
// icons, the autostart entry and the systemd user unit are written and
// removed, and the enable-service and disable-service commands. Where they
// live is in home/desktop_paths.h, the file texts in desktop_files.h.
//
// Threads: update_autostart and remove_desktop_integration run on the engine
// thread only (handed to it as its desktop hooks), the self-install
// (self_install.h) on the agent's main thread before the engine starts,
// set_service in a command-line process; so no file here is written by two
// threads.
#pragma once

#include <string_view>

#include "home/desktop_paths.h"
#include "status/records.h"
#include "util/result.h"

namespace velmora {

// Replaces the file with `text` through a ".tmp" sibling (flushed before the
// rename), but only when its bytes differ; creates its folder. Blocking.
[[nodiscard]] Result<void> write_if_changed(const fs::path& path, std::string_view text);

// Brings the autostart entry in line with `startAtLogin` (absent counts as
// on); only for the default base folder. Failures are logged. Engine thread.
void update_autostart(const BaseDir& base, const Settings& settings);

// Deletes the autostart entry, the app-menu entry, the icons and the
// installed AppImage's folder; every failure is ignored. The systemd unit and
// the base folder stay. Engine thread.
void remove_desktop_integration();

// enable-service (on) and disable-service (off): writes or removes the unit
// and runs systemctl --user; prints its outcome and returns the exit code.
// Blocks while systemctl runs. Command-line process only.
int set_service(const BaseDir& base, bool on);

}  // namespace velmora
