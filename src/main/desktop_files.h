// The texts of the files through which the program registers with the
// desktop (app-menu entry, autostart entry, systemd user unit), the two
// quoting rules for command lines in them, and the name under which an older
// setup registered itself. Pure computations on texts: nothing here touches
// the file system. Any thread.
#pragma once

#include <string>
#include <string_view>

#include "main/paths.h"
#include "util/result.h"

namespace velmora {

// Names the app-menu entry, its icon, the window class and the icon files.
inline constexpr std::string_view app_id = "org.velmora.Sync";
inline constexpr std::string_view app_menu_entry_name = "org.velmora.Sync.desktop";
inline constexpr std::string_view autostart_entry_name = "velmora-sync-app.desktop";
inline constexpr std::string_view service_unit_name = "velmora-sync-cli.service";

// One argument of a desktop entry's Exec value, including the extra level of
// backslash escaping that the entry's string type adds; bare when it needs no
// quotes.
std::string quote_exec_arg(std::string_view text);

// One argument of a systemd command line, always in double quotes.
std::string quote_systemd_arg(std::string_view text);
// The program word of a systemd command line: like an argument, except that a
// dollar sign stays single, because systemd expands no variable there and
// would look for a file named with "$$".
std::string quote_systemd_program(std::string_view text);

// The whole file texts. Each fails when a path holds a control character: a
// line feed would end the line and smuggle keys into the file.
Result<std::string> app_menu_entry_text(std::string_view installed_appimage);
Result<std::string> autostart_entry_text(std::string_view program_path);
// `program_path` runs as `run --autostart`, with `--base-dir` for any base
// folder other than the default one.
Result<std::string> service_unit_text(std::string_view program_path, const BaseDir& base);

// The slug of a folder name: lower-case letters and digits, every other run
// of characters one "-", none at either end; "custom" when nothing is left.
std::string login_item_slug(std::string_view folder_name);
// "velmora-sync" for the default base folder, else "velmora-sync-" + the slug
// of the base folder's last component.
std::string login_item_name(const BaseDir& base);

}  // namespace velmora
