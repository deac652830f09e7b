// The release-manifest signature check and the `verify` command. A manifest
// is signed when its signature, an ECDSA P-256 signature over SHA-256 of a
// seven-line text built from the tag line, the expected kind and five of its
// fields, verifies under one of the release keys built into the program.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "build_config.h"
#include "status/json.h"

namespace velmora {

// The text that is signed for `manifest` as `kind`; none when a signed field
// holds a line break or is neither a string nor null. Pure.
std::optional<std::string> signed_manifest_text(std::string_view kind, const Json& manifest);

// True when `manifest` is signed for `kind` by one of the built-in release
// keys; false when libcrypto cannot be loaded. Never explains why not. Pure
// CPU work; any thread.
[[nodiscard]] bool verify_release_signature(std::string_view kind, const Json& manifest);

// The same test against the given key table (the built-in table is the only
// one the program itself uses).
[[nodiscard]] bool verify_release_signature(std::string_view kind, const Json& manifest,
                                            std::span<const build::ReleaseKey> keys);

// The words after `verify`; prints the verdict and returns the exit code:
// 0 signed, 1 unsigned, unreadable, longer than max_manifest_bytes or
// libcrypto missing (said on stderr), 2 usage. Blocks on the file or the
// network (command-line process).
int verify_command(std::span<const std::string> words);

}  // namespace velmora
