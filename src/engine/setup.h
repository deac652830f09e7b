// Making this computer ready: Node.js and the sync package in place.
#pragma once

#include "engine/publish.h"

namespace velmora {

struct EngineState;

// The package's dist/bin.mjs exists and its version is recorded.
bool app_ready(const EngineState& state);

// Installs what is missing and publishes `installed`. Engine thread; blocks.
[[nodiscard]] SetupResult<void> run_setup(EngineState& state);

}  // namespace velmora
