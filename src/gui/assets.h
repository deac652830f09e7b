// The fonts and images built into the executable.
#pragma once

#include <span>
#include <string_view>

namespace velmora {

// A file built into the executable, by name; empty when there is no such asset.
std::span<const unsigned char> embedded_asset(std::string_view name);

}  // namespace velmora
