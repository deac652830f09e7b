// Installing, replacing and updating the sync package.
#pragma once

#include "engine/publish.h"

namespace velmora {

struct EngineState;

// Removes an older setup's login items so this one can run.
SetupResult<void> replace_older_setup(EngineState& state);

}  // namespace velmora
