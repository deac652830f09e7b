// The agent process: single-instance lock, start-up, main loop and quit.
#pragma once

#include "main/paths.h"

namespace velmora {

// Runs the agent for `base` until it quits; returns the exit code.
int run_app(const BaseDir& base, bool autostart, bool after_update);

}  // namespace velmora
