// The release-manifest signature check and the `verify` command.
#pragma once

#include <span>
#include <string>

namespace velmora {

// The words after `verify`; returns the exit code.
int verify_command(std::span<const std::string> words);

}  // namespace velmora
