// The sync package archive, sync.tgz: the rules each of its entries must
// keep, and its two passes (check everything, then extract) into the
// package folder. Files only; any thread (the engine thread in the agent).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/publish.h"
#include "util/archive_handle.h"

namespace velmora {

namespace fs = std::filesystem;

enum class SyncEntryKind { file, directory, other };

// The entry's path with every leading "package/" and every trailing "/"
// removed: where it goes inside the package folder ("" for the folder
// itself). Pure.
std::string sync_relative_path(std::string_view path);

// Whether an entry may be in sync.tgz: at least 8 bytes, "package/" first,
// no backslash or colon, no ".." and no empty component (so nothing can leave
// the package folder), and a plain file or a folder. Pure.
bool sync_entry_allowed(std::string_view path, SyncEntryKind kind);

// The permissions a file entry is written with: the owner may always read and
// write; owner execute and group and other read and execute come from
// `header_mode`; no group or other write, no set-id or sticky bit. Pure.
mode_t sync_file_mode(mode_t header_mode);

// A tar reader over a gzip decoder over a 32 KiB read buffer over the file.
[[nodiscard]] Result<ArchiveReader> open_sync_tgz(const fs::path& archive);

// First pass: every entry against the rules; the number of entries. Fails
// with "sync.tgz holds something besides the package's own files and folders
// ({path})", "sync.tgz is empty", or the open or read error. Writes nothing.
[[nodiscard]] SetupResult<std::size_t> check_sync_tgz(const fs::path& archive);

// Second pass: every entry into `target` (which exists), in archive order.
// Every entry is held to the rules again, so nothing is written outside
// `target` even if the file changed since the check. A file or folder that
// cannot be made or written fails with "could not write/make {path}: {error}"
// and the disk-space sentence when the disk is full.
[[nodiscard]] SetupResult<void> extract_sync_tgz(const fs::path& archive, const fs::path& target);

}  // namespace velmora
