// Desktop notices through notify-send.
#pragma once

#include "status/messages.h"

namespace velmora {

// Starts notify-send for `notice` when it is on PATH and returns at once (a
// detached reaper waits for it); otherwise, or when it cannot start, the
// notice is dropped silently.
void show_notice(const Notice& notice);

}  // namespace velmora
