// TEMPORARY until the embedded assets land: no asset is known yet.
#include "gui/assets.h"

namespace velmora {

std::span<const unsigned char> embedded_asset(std::string_view) { return {}; }

}  // namespace velmora
