// Desktop integration: app-menu entry, icons, autostart entry, systemd unit.
#pragma once

#include "main/paths.h"

namespace velmora {

// enable-service (on) and disable-service (off); returns the exit code.
int set_service(const BaseDir& base, bool on);

}  // namespace velmora
