// Desktop integration: where the installed AppImage, the app-menu entry, its
// icons, the autostart entry and the systemd user unit live in the user's
// folders, how they are written, recognised and removed, and the
// enable-service and disable-service commands. The file texts themselves are
// in desktop_files.h.
//
// Threads: update_autostart and remove_desktop_integration run on the engine
// thread only, the self-install (self_install.h) on the agent's main thread
// before the engine starts, set_service in a command-line process; so no file
// here is written by two threads.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "main/paths.h"
#include "status/records.h"
#include "util/result.h"

namespace velmora {

// In the order in which they are copied and removed.
inline constexpr std::array<std::string_view, 11> icon_size_folders = {
    "16x16", "22x22", "24x24", "32x32", "48x48", "64x64", "128x128", "256x256", "512x512", "scalable", "symbolic"};
// The icon files this program removes from each size folder.
inline constexpr std::array<std::string_view, 3> icon_file_names = {
    "org.velmora.Sync.png", "org.velmora.Sync.svg", "org.velmora.Sync-symbolic.svg"};

// Locations, read from the environment at every call.
fs::path app_data_dir();             // <data>/velmora-sync
fs::path installed_appimage_path();  // <data>/velmora-sync/velmora-sync.AppImage
fs::path app_menu_entry_path();      // <data>/applications/org.velmora.Sync.desktop
fs::path icon_theme_dir();           // <data>/icons/hicolor
fs::path autostart_entry_path();     // <config>/autostart/velmora-sync-app.desktop
fs::path service_unit_path();        // <config>/systemd/user/velmora-sync-cli.service

// True when `appimage` is the installed AppImage: the same text after
// trailing "/" are removed, or the same existing file (device and inode), so
// that a data folder reached through a symbolic link still counts.
bool is_installed_appimage(const fs::path& appimage);

// The value of APPIMAGE when it names the installed AppImage; none otherwise.
std::optional<fs::path> running_installed_appimage();

// Replaces the file with `text` through a ".tmp" sibling (flushed before the
// rename), but only when its bytes differ; creates its folder. Blocking.
Result<void> write_if_changed(const fs::path& path, std::string_view text);

// Brings the autostart entry in line with `startAtLogin` (absent counts as
// on); only for the default base folder. Failures are logged. Engine thread.
void update_autostart(const BaseDir& base, const Settings& settings);

// Whether an older setup's unit, autostart entry, pid file or state file is
// there (this program's own unit and autostart entry never count).
bool older_setup_present(const BaseDir& base);

// Deletes the autostart entry, the app-menu entry, the icons and the
// installed AppImage's folder; every failure is ignored. The systemd unit and
// the base folder stay. Engine thread.
void remove_desktop_integration();

// enable-service (on) and disable-service (off): writes or removes the unit
// and runs systemctl --user; prints its outcome and returns the exit code.
// Blocks while systemctl runs. Command-line process only.
int set_service(const BaseDir& base, bool on);

}  // namespace velmora
