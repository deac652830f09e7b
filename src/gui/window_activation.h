// Bringing a window process's open window to the front, from the agent.
#pragma once

#include <sys/types.h>

#include "util/result.h"

namespace velmora {

// Asks the window manager to activate the top-level X window of process
// `pid`: raise it, restore it when minimised and give it the keyboard focus,
// as a pager or task bar asks (so focus-stealing prevention lets it through).
// The window is found by its _NET_WM_PID among the window manager's clients
// (_NET_CLIENT_LIST). True when the ask was sent; false when the process has
// no managed window (it is still starting, or no EWMH window manager runs);
// an error when the X server cannot be reached or refuses. Opens a
// connection to the display in DISPLAY for the few round trips it takes.
Result<bool> activate_window_of_process(pid_t pid);

}  // namespace velmora
