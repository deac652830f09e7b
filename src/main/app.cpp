#include "main/app.h"

#include "main/commands.h"

namespace velmora {

// Placeholder until the agent process lands: refuses to run rather than
// pretending to be an agent.
int run_app(const BaseDir&, bool, bool) {
    write_stderr("The Velmora Sync agent is not part of this build yet.\n");
    return exit_failed;
}

}  // namespace velmora
