// The sync package: its install from a signed sync.json into app-staging
// (download, digest, the archive's two passes, npm), the package's own
// --uninstall, the replacement of an older setup, and the end of a package
// update. Engine thread only; every operation blocks it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/publish.h"
#include "status/json.h"

namespace velmora {

namespace fs = std::filesystem;

struct EngineState;

// Stages the package that `manifest` (sync.json) names in app-staging, once
// its signature, address and digest hold, and runs npm ci and rebuild there;
// returns the staged version. Progress is published unless `quiet`. Every
// outcome removes runtime/downloads and runtime/npm-cache; a failure also
// removes app-staging, and never touches app.
[[nodiscard]] SetupResult<std::string> install_sync_package(EngineState& state, const Json& manifest, bool quiet);

// Puts a staged update in place of the running package unless an agent is
// working under it; stops the sync application for the swap and starts it
// again when it was running. A failed `staged` is returned unchanged.
[[nodiscard]] SetupResult<void> finish_package_update(SetupResult<std::string> staged, EngineState& state);

// Removes an older setup's login items so this one can run: copies app to
// app-staging, runs the copy's --uninstall and swaps the copy in. Stops the
// sync application and does not start it again.
[[nodiscard]] SetupResult<void> replace_older_setup(EngineState& state);

// Runs `script --uninstall --base-dir {base}` (180 s); fails when an older
// setup is still there afterwards, else refreshes the autostart entry.
[[nodiscard]] SetupResult<void> run_package_uninstall(EngineState& state, const fs::path& script);

// The version in `const SYNC_VERSION = "…"` of the package's command script
// in `app_folder`; none when unreadable, missing, empty or a "__"
// placeholder.
[[nodiscard]] std::optional<std::string> read_sync_version(const fs::path& app_folder);

// The last `count` lines of `text` (LF or CR LF ends removed) joined with
// " | ". Pure.
std::string tail_lines(std::string_view text, std::size_t count);

// "npm ended with exit code {code}" with the sentence that npm's output
// points at: disk space, no internet (offline), a blocking network
// (offline), or the generic setup sentence. Pure.
SetupError npm_failure(int code, std::string_view output);

// `url` with "?v=" (or "&v=") and the version percent-encoded. Pure.
std::string package_download_url(std::string_view url, std::string_view version);

}  // namespace velmora
