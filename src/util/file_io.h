// Small file operations that several modules need, with failures as values.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/result.h"
#include "util/unique_fd.h"

namespace velmora {

// Writes every byte, retrying after signals; false on the first error.
bool write_all(int fd, std::string_view bytes);

// Copies `from` (a regular file) to a new file `to` with `from`'s permission
// bits and returns it still open, so the caller can flush it. An existing
// `to` is unlinked first, so a read-only copy left earlier cannot block it.
Result<UniqueFd> copy_contents(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace velmora
