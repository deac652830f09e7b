#include "procs/open_url.h"

#include "procs/spawn.h"
#include "procs/tree.h"

namespace velmora {

bool xdg_open(std::string_view url) {
    Command command;
    command.program = "xdg-open";
    command.args = {std::string(url)};
    // The browser it starts is the user's and outlives the agent's quit.
    command.env = environment_opened_for_user();
    command.stdin_mode = Stdio::null;
    command.stdout_mode = Stdio::null;
    command.stderr_mode = Stdio::null;
    auto child = spawn(command);
    // Without a reaper it is killed again: a start that did not happen.
    return child && reap_child(std::move(*child));
}

}  // namespace velmora
