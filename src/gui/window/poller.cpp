// Scaffold until the poller lands: no View ever arrives.
#include "gui/window/poller.h"

namespace velmora {

void poll_state_for_window(const std::filesystem::path&, std::shared_ptr<SharedView>,
                           std::shared_ptr<std::atomic<bool>>, RepaintRequest) {}

}  // namespace velmora
