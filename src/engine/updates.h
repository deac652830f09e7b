// Updates of the program itself and of the sync package.
#pragma once

#include <filesystem>
#include <string>

namespace velmora {

struct EngineState;

// A downloaded and verified AppImage waiting to be installed.
struct ReadyUpdate {
    std::string version;
    std::filesystem::path path;
};

void check_for_updates(EngineState& state, bool manual);
void install_app_update(EngineState& state);

}  // namespace velmora
