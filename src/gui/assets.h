// The pictures and fonts built into the executable, by name.
#pragma once

#include <span>
#include <string_view>

namespace velmora {

// The bytes of the embedded file `name`; empty when unknown.
std::span<const unsigned char> embedded_asset(std::string_view name);

}  // namespace velmora
