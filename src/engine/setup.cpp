#include "engine/setup.h"

#include <fstream>
#include <iterator>

#include "build_config.h"
#include "engine/agent_scan.h"
#include "engine/engine.h"
#include "engine/sync_package.h"
#include "main/desktop.h"

namespace velmora {

namespace {

std::string release_text() { return std::string(build::node_version) + "-linux-" + std::string(build::arch); }

// Node.js counts as installed only through its marker.
bool node_ready(const fs::path& base) {
    std::error_code ec;
    if (!fs::exists(node_binary(base), ec)) return false;
    std::ifstream in(join_path(join_path(base, "runtime"), "installed"), std::ios::binary);
    if (!in) return false;
    return std::string(std::istreambuf_iterator<char>(in), {}) == release_text();
}

}  // namespace

bool app_ready(const EngineState& state) {
    std::error_code ec;
    return fs::exists(installed_dist_entry(state.base.path), ec) && state.settings.sync_version.has_value();
}

SetupResult<void> run_setup(EngineState& state) {
    set_phase(*state.shared, Phase::SettingUp, "Getting ready\u2026");
    // Downloading Node.js and the package is not built yet: setup finishes
    // only what is already in place.
    if (!node_ready(state.base.path))
        return tl::unexpected(setup_error(sentence::setup_generic, "installing Node.js: not available in this build"));
    if (app_ready(state)) {
        if (older_setup_present(state.base)) {
            if (auto replaced = replace_older_setup(state); !replaced) return replaced;
        }
    } else {
        return tl::unexpected(setup_error(sentence::setup_generic, "installing Velmora Sync: not available in this build"));
    }
    update_autostart(state.base, state.settings);
    state.shared->publish([](View& v) { v.installed = true; });
    scan_agents(state);
    return {};
}

}  // namespace velmora
