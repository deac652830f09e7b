#include "main/desktop.h"

#include "main/commands.h"

namespace velmora {

// Placeholder until desktop integration lands.
int set_service(const BaseDir&, bool) {
    write_stderr("enable-service and disable-service are not part of this build yet.\n");
    return exit_failed;
}

}  // namespace velmora
