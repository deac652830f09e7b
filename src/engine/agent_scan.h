// Which coding agents this computer has, and which work under the sync application.
#pragma once

namespace velmora {

struct EngineState;

// Publishes the agents found and sets the next scan 5 s ahead.
void scan_agents(EngineState& state);

}  // namespace velmora
