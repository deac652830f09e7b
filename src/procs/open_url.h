// Opening an address in the user's browser or file manager through the
// desktop's xdg-open.
#pragma once

#include <string_view>

namespace velmora {

// Starts xdg-open (along this process's PATH) with `url`, its standard streams
// on the null device, and returns at once: true when it started. A detached
// reaper waits for it; false also when no reaper can start. Never logs; any thread.
bool xdg_open(std::string_view url);

}  // namespace velmora
