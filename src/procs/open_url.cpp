#include "procs/open_url.h"

#include "procs/spawn.h"

namespace velmora {

bool xdg_open(std::string_view url) {
    Command command;
    command.program = "xdg-open";
    command.args = {std::string(url)};
    command.stdin_mode = Stdio::null;
    command.stdout_mode = Stdio::null;
    command.stderr_mode = Stdio::null;
    auto child = spawn(command);
    if (!child) return false;
    reap_child(std::move(*child));
    return true;
}

}  // namespace velmora
