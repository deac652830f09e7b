// Scaffold until the theme chain lands: light windows, no watcher.
#include "gui/window/theme.h"

namespace velmora {

bool detect_dark_mode() { return false; }

void watch_theme(std::shared_ptr<std::atomic<bool>>, RepaintRequest) {}

}  // namespace velmora
