// Small file operations that several modules need, with failures as values.
#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

#include "util/result.h"
#include "util/unique_fd.h"

namespace velmora {

// Writes every byte, retrying after signals; false on the first error, with
// errno still set by it, so the caller can name what it was writing.
[[nodiscard]] bool write_all(int fd, std::string_view bytes);

// The bytes of the file at `path` (opened close-on-exec), read until its end:
// its size is never trusted, since /proc files have none. Past `limit` bytes
// it stops with exactly limit + 1 in hand, so a longer file shows as longer
// without being read whole, and a pipe or device that never ends is left.
// Retries after signals. Errors: "open {path}: …" or "read {path}: …", with
// errno kept (EISDIR for a folder).
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path,
                                            std::size_t limit = std::numeric_limits<std::size_t>::max());

// True when the file's bytes are exactly `text`. Reads at most one byte more
// than `text`, so a large stray file costs nothing.
bool file_holds(const std::filesystem::path& path, std::string_view text);

// Removes `path` and everything below it; a failure leaves what could not be
// removed, for the next clean-up to try again.
void remove_tree_quietly(const std::filesystem::path& path);

// Copies `from` (a regular file) to a new file `to` with `from`'s permission
// bits and returns it still open, so the caller can flush it. An existing
// `to` is unlinked first, so a read-only copy left earlier cannot block it.
[[nodiscard]] Result<UniqueFd> copy_contents(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace velmora
