// Which coding agents this computer has, and which work under the sync
// application. Engine thread only.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "status/records.h"

namespace velmora {

struct EngineState;
struct AppChild;

// The agents whose executable is on `path_text`, in table order, none working.
std::vector<Agent> find_agents_on_path(std::string_view path_text);

// Publishes the agents found and which work under the sync application,
// records the application's descendants, and sets the next scan 5 s ahead.
void scan_agents(EngineState& state);

// True when anything but cloudflared runs under the sync application.
bool agent_busy(const std::optional<AppChild>& child);

}  // namespace velmora
