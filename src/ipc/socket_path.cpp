/*
 * Gives each base folder its own control socket name, with a hash of its path text telling
 * non-default folders apart, and places it in the runtime directory when one exists, else in the
 * base folder.
 */
#include "ipc/socket_path.h"

#include <system_error>

#include <fmt/format.h>

namespace velmora {

std::uint64_t fnv1a_64(std::string_view bytes) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char byte : bytes) {
        hash ^= byte;
        // Xor before multiply makes this FNV-1a, and the unsigned multiply wraps modulo 2^64.
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

std::filesystem::path control_socket_path(const BaseDir& base) {
    const std::string name = base.is_default ? std::string("velmora-sync.sock")
                                             : fmt::format("velmora-sync-{:016x}.sock", fnv1a_64(path_text(base.path)));
    std::filesystem::path folder = base.path;
    if (auto runtime = env_nonempty("XDG_RUNTIME_DIR")) {
        std::error_code ec;
        // The error_code overload returns false instead of throwing, so a value that is unreadable
        // or not a directory leaves the base folder in place.
        if (std::filesystem::is_directory(*runtime, ec)) folder = *runtime;
    }
    return join_path(folder, name);
}

}  // namespace velmora
