// The fonts and images built into the program, by name.
#pragma once

#include <span>
#include <string_view>

namespace velmora {

std::span<const unsigned char> embedded_asset(std::string_view name);  // empty when unknown

}  // namespace velmora
