#include "main/notices.h"

#include <cstdlib>

#include "procs/search_path.h"
#include "procs/spawn.h"
#include "util/utf8.h"

namespace velmora {

void show_notice(const Notice& notice) {
    const char* raw_path = std::getenv("PATH");
    const std::string path_var = raw_path && is_valid_utf8(raw_path) ? raw_path : "";
    if (!find_in_path(path_var, "notify-send")) return;
    Command command;
    command.program = "notify-send";
    command.args = {"--app-name=Velmora Sync", "--icon=org.velmora.Sync", notice.title, notice.body};
    command.stdin_mode = command.stdout_mode = command.stderr_mode = Stdio::null;
    // Without a reaper the notice is dropped like one that could not start.
    if (auto child = spawn(command)) (void)reap_child(std::move(*child));
}

}  // namespace velmora
