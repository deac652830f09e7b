// Placeholder until the embedded assets land: nothing is built in, so the
// window process ends with its message about the missing font.
#include "gui/assets.h"

namespace velmora {

std::span<const unsigned char> embedded_asset(std::string_view) { return {}; }

}  // namespace velmora
