// Where the per-user control socket lives and what it is called. The agent,
// the command line and the window processes all name it through this.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "home/paths.h"

namespace velmora {

std::uint64_t fnv1a_64(std::string_view bytes);

// velmora-sync.sock for the default base folder, else
// velmora-sync-{16 hex digits of FNV-1a of the path text}.sock; in
// XDG_RUNTIME_DIR when that names a directory, else in the base folder.
std::filesystem::path control_socket_path(const BaseDir& base);

}  // namespace velmora
