// The tray icon and its menu, as a StatusNotifierItem on the session bus.
#pragma once

#include <memory>

#include "gui/mod/event_glue.h"
#include "status/shared_status.h"

namespace velmora {

class TrayHandle {
public:
    virtual ~TrayHandle() = default;
    // Asks the tray to leave the session bus; does not wait.
    virtual void shutdown() = 0;
};

// Starts the tray; none (after logging why) when no StatusNotifierItem host is there.
std::unique_ptr<TrayHandle> spawn_tray(std::shared_ptr<SharedStatus> status, AppEventChannel::Sender events);

}  // namespace velmora
