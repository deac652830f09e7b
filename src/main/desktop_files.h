// The texts of the files through which the program registers with the
// desktop (app-menu entry, autostart entry, systemd user unit), the two
// quoting rules for command lines in them. Pure computations on texts:
// nothing here touches the file system. Any thread.
#pragma once

#include <string>
#include <string_view>

#include "home/desktop_paths.h"
#include "util/result.h"

namespace velmora {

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
[[nodiscard]] Result<std::string> app_menu_entry_text(std::string_view installed_appimage);
[[nodiscard]] Result<std::string> autostart_entry_text(std::string_view program_path);
// `program_path` runs as `run --autostart`, with `--base-dir` for any base
// folder other than the default one.
[[nodiscard]] Result<std::string> service_unit_text(std::string_view program_path, const BaseDir& base);

}  // namespace velmora
