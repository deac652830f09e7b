#include "engine/sync_package.h"

#include "engine/engine.h"

namespace velmora {

// Not built yet: an older setup cannot be replaced, which stops with the
// generic setup sentence.
SetupResult<void> replace_older_setup(EngineState&) {
    return tl::unexpected(setup_error(sentence::setup_generic, "replacing an older setup: not available in this build"));
}

}  // namespace velmora
