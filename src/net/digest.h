// SHA-256 digests of downloaded files, compared with the digests that release
// manifests publish.
#pragma once

#include <filesystem>
#include <string_view>

namespace velmora {

// Exactly 64 ASCII hexadecimal digits, either case. Pure.
bool is_sha256_hex(std::string_view text);

// Whether the file's SHA-256 equals `expected` (trimmed, any case). An
// expected text that is not a digest never matches and the file is not
// opened; a file that cannot be read never matches, nor does any file when
// libcrypto cannot be loaded. Blocks on disk reads; any thread.
[[nodiscard]] bool file_sha256_matches(const std::filesystem::path& path, std::string_view expected);

}  // namespace velmora
