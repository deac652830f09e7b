// The agent process: single-instance lock, start-up, main loop and quit.
#pragma once

#include <span>
#include <string>

#include "home/paths.h"

namespace velmora {

// Runs the agent for `base` until it quits; returns the exit code. `args` are
// the process arguments after the program name, kept for a relaunch.
int run_app(const BaseDir& base, bool autostart, bool after_update, std::span<const std::string> args);

}  // namespace velmora
