// The folders a sync package moves through: app (installed), app-staging
// (being prepared) and app-previous (the old one during a swap), and the copy
// of a whole package folder. Engine thread only; blocks on the disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "engine/publish.h"
#include "util/result.h"

namespace velmora {

namespace fs = std::filesystem;

// Puts app-staging in place of app through app-previous; when the second
// rename fails the old folder is moved back, so app is never lost. Failures:
// "setting the old package aside" (nothing changed) or "putting the new
// package in place".
[[nodiscard]] SetupResult<void> swap_in_staging(const fs::path& base);

// Undoes a swap that was cut short between its two renames (the agent was
// killed, or the computer lost power): when app is missing and app-previous
// holds a package (its dist/bin.mjs exists), app-previous becomes app again.
// Logs what it did; a failed rename is logged and left for setup.
void restore_interrupted_swap(const fs::path& base);

// Finishes a swap that was cut short after its second rename: when app
// holds a package and app-previous is still there, app-previous is removed
// and the version that app's package.json names is returned (none when it
// names none), so that the settings can record what is installed.
std::optional<std::string> finish_interrupted_swap(const fs::path& base);

// Copies the tree at `source` into `destination` (made with its parents):
// symbolic links as links with the same target text, folders recursively,
// regular files with their content and permissions, in the order the listing
// gives; anything else (a FIFO, a device) fails. The first failure ends the
// copy, keeping its errno (ENOSPC for a full disk); what was copied stays.
[[nodiscard]] Result<void> copy_tree(const fs::path& source, const fs::path& destination);

}  // namespace velmora
