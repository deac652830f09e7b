#include "net/verify.h"

#include "main/commands.h"

namespace velmora {

// Placeholder until the signature check lands.
int verify_command(std::span<const std::string>) {
    write_stderr("verify is not part of this build yet.\n");
    return exit_failed;
}

}  // namespace velmora
