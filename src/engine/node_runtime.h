// The pinned Node.js release under runtime/: whether it is ready (its
// marker), and its install: download, digest, XZ to a tar file, unpack, the
// rename into place, the version check, the removal of older releases and
// the marker. Runs on the engine thread (and in the setup benchmark); blocks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/publish.h"

namespace velmora {

namespace fs = std::filesystem;

// "v26.13.1-linux-x64": the marker's exact content.
std::string node_release_text();
// "{dist}/{version}/node-{release}.tar.xz".
std::string node_archive_url(std::string_view dist_url);
// The digest built into the program for this build's architecture; none for
// an architecture without a pinned release. Nothing at run time changes it.
std::optional<std::string> pinned_node_sha256();

// bin/node exists and runtime/installed holds exactly the release text.
bool node_ready(const fs::path& base);

struct NodeInstall {
    fs::path base;                      // the base folder
    std::string url;                    // the archive's address
    std::optional<std::string> sha256;  // the trusted digest; none: no Node.js for this architecture
    std::function<bool()> cancelled;    // read before every read of the download
    // "Downloading what Velmora Sync needs…" with its percent, then the
    // step texts without one.
    std::function<void(std::string_view text, std::optional<std::uint8_t> percent)> progress;
};

// Installs the release from job.url, checked against job.sha256, as
// node_dir(base) with its marker; removes runtime/downloads and
// runtime/.unpack afterwards whatever the outcome. The marker is written only
// after the new folder answered --version; a marker for this release left
// beside an earlier folder is removed before that folder is replaced.
[[nodiscard]] SetupResult<void> install_node(const NodeInstall& job);

// Decompresses the XZ `archive` into {unpack_dir}/{name}.tar (removing the
// archive then) and unpacks that tar into `unpack_dir`, refusing absolute
// paths, "..", writes through symbolic links and links that point outside
// the folder `name`. Set-id and sticky bits are dropped; the rest of each
// entry's permission bits are kept. A write that fails (a full disk) fails
// the unpack with its errno.
[[nodiscard]] SetupResult<void> unpack_node_archive(const fs::path& archive, const fs::path& unpack_dir,
                                                    std::string_view name);

// Whether a link stored at `entry_path` pointing at `target` (resolved
// against the link's folder for a symbolic link, against the archive's top
// for a hard link) stays inside the folder `release`. Pure.
bool node_link_stays_inside(std::string_view entry_path, std::string_view target, bool hard_link,
                            std::string_view release);

}  // namespace velmora
