/*
 * Brings this computer to a usable setup in a fixed order: the pinned Node.js, then the sync
 * package, then autostart, the installed flag and an agent scan. run_setup returns the first
 * failure and leaves the later steps undone. Node.js is installed only when node_ready says it is
 * missing, and the package only when app_ready is false. When the package is already there, an
 * older setup may still be replaced. install_package stages the package, runs its uninstall step,
 * swaps it in and records its version.
 */
#include "engine/setup.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/agent_scan.h"
#include "engine/engine.h"
#include "engine/node_runtime.h"
#include "engine/package_folders.h"
#include "engine/sync_package.h"
#include "home/desktop_paths.h"
#include "log/log.h"
#include "net/http.h"
#include "util/file_io.h"

namespace velmora {

namespace {

// Fetches sync.json, stages the package it names, lets the staged package
// remove older setups, and swaps it in as app.
[[nodiscard]] SetupResult<void> install_package(EngineState& state) {
    SharedStatus& shared = *state.shared;
    const fs::path base = state.base.path;
    set_progress(shared, "Downloading Velmora Sync\u2026", std::nullopt);
    auto manifest = fetch_manifest("checking for Velmora Sync",
                                   manifest_urls(env_nonempty("VELMORA_SYNC_MANIFEST_URL"), "/sync.json"));
    if (!manifest) return tl::unexpected(std::move(manifest.error()));
    auto version = install_sync_package(state, *manifest, false);
    if (!version) return tl::unexpected(std::move(version.error()));

    const fs::path staging = join_path(base, "app-staging");
    // The staged package's script runs before the swap; if it fails, the swap is skipped and app
    // stays untouched.
    auto swapped = run_package_uninstall(state, sync_cli_script(staging));
    if (swapped) {
        set_progress(shared, "Finishing\u2026", std::nullopt);
        swapped = swap_in_staging(base);
    }
    if (!swapped) {
        // A failed install leaves no staged package behind.
        remove_tree_quietly(staging);
        return swapped;
    }
    // Recorded only after a successful swap; app_ready needs this version as well as the dist
    // entry.
    state.settings.sync_version = *version;
    save_settings(state.settings, base);
    log_app(fmt::format("Velmora Sync {} installed in {}", *version, path_text(join_path(base, "app"))));
    return {};
}

}  // namespace

bool app_ready(const EngineState& state) {
    std::error_code ec;
    // A package on disk with no recorded version still counts as not ready and is installed again.
    return fs::exists(installed_dist_entry(state.base.path), ec) && state.settings.sync_version.has_value();
}

SetupResult<void> run_setup(EngineState& state) {
    SharedStatus& shared = *state.shared;
    set_phase(shared, Phase::SettingUp, "Getting ready\u2026");
    if (!node_ready(state.base.path)) {
        auto installed = install_node(NodeInstall{
            .base = state.base.path,
            .url = node_archive_url(node_dist_url()),
            .sha256 = pinned_node_sha256(),
            .cancelled = [&shared] { return shared.quitting.load(); },
            .progress = [&shared](
                            std::string_view text,
                            std::optional<std::uint8_t> percent) { set_progress(shared, std::string(text), percent); },
        });
        if (!installed) return installed;
    }
    if (app_ready(state)) {
        if (older_setup_present(state.base)) {
            if (auto replaced = replace_older_setup(state); !replaced) return replaced;
        }
    } else if (auto installed = install_package(state); !installed) {
        return installed;
    }
    // Reached only when Node.js and the package are both in place.
    refresh_autostart(state);
    shared.publish([](View& v) { v.installed = true; });
    scan_agents(state);
    return {};
}

}  // namespace velmora
