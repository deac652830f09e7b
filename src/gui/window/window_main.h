// The window process: one window drawn from the agent's View.
#pragma once

#include <optional>
#include <utility>

#include "gui/window/window_kind.h"
#include "home/paths.h"

namespace velmora {

// Runs the window until it closes: 0 when closed, 1 when it could not open.
int run_window(WindowKind kind, std::optional<std::pair<int, int>> at, const BaseDir& base);

}  // namespace velmora
