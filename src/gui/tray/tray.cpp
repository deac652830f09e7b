#include "gui/tray/tray.h"

namespace velmora {

// No tray yet: the agent runs as it does on a desktop without a
// StatusNotifierItem host.
std::unique_ptr<TrayHandle> spawn_tray(std::shared_ptr<SharedStatus>, AppEventChannel::Sender) { return nullptr; }

}  // namespace velmora
