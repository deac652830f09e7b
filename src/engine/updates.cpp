#include "engine/updates.h"

namespace velmora {

// The update checks are not built yet: the engine calls these at their times
// and nothing happens, which leaves `update` at idle.
void check_for_updates(EngineState&, bool) {}
void install_app_update(EngineState&) {}

}  // namespace velmora
