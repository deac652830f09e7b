#include "agent_scan.h"

#include "engine/engine.h"

namespace velmora {

// Not built yet: only keeps the scan's timer moving.
void scan_agents(EngineState& state) { state.agents_at = state.clock.mono() + std::chrono::seconds(5); }

}  // namespace velmora
