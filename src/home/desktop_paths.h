// Where this program's desktop files live in the user's folders (the
// installed AppImage, the app-menu entry, its icons, the autostart entry and
// the systemd user unit), the names they go by, and where an older setup left
// its own. Locations are read from the environment at every call; writing and
// removing these files is the agent's business (main/desktop.h).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "home/paths.h"

namespace velmora {

// Names the app-menu entry, its icon, the window class and the icon files.
inline constexpr std::string_view app_id = "org.velmora.Sync";
inline constexpr std::string_view app_menu_entry_name = "org.velmora.Sync.desktop";
inline constexpr std::string_view autostart_entry_name = "velmora-sync-app.desktop";
inline constexpr std::string_view service_unit_name = "velmora-sync-cli.service";

// In the order in which they are copied and removed.
inline constexpr std::array<std::string_view, 11> icon_size_folders = {
    "16x16", "22x22", "24x24", "32x32", "48x48", "64x64", "128x128", "256x256", "512x512", "scalable", "symbolic"};
// The icon files this program removes from each size folder.
inline constexpr std::array<std::string_view, 3> icon_file_names = {"org.velmora.Sync.png", "org.velmora.Sync.svg",
                                                                    "org.velmora.Sync-symbolic.svg"};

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

// The slug of a folder name: lower-case letters and digits, every other run
// of characters one "-", none at either end; "custom" when nothing is left.
std::string login_item_slug(std::string_view folder_name);
// The name under which an older setup registered itself: "velmora-sync" for
// the default base folder, else "velmora-sync-" + the slug of the base
// folder's last component.
std::string login_item_name(const BaseDir& base);

// Whether an older setup's unit, autostart entry, pid file or state file is
// there (this program's own unit and autostart entry never count).
bool older_setup_present(const BaseDir& base);

}  // namespace velmora
