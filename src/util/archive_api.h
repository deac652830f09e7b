// libarchive, opened when the program first opens an archive instead of by
// the dynamic loader at start-up. Linked in, it and the ten libraries it
// needs (libxml2 and ICU, nettle, the compressors, ...) were mapped into
// every process before main(), and `version` took some 3.5 ms longer for
// them; only setup and updates ever unpack anything. The types and constants
// are libarchive's own, from <archive.h> and <archive_entry.h>, which are
// only needed at build time. See util/dynamic_library.h; the way in is
// util/archive_handle.h, whose openers check load().
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <type_traits>

#include "util/dynamic_library.h"
#include "util/result.h"

// Every libarchive function the program calls.
#define VELMORA_LIBARCHIVE_FUNCTIONS(X)  \
    X(archive_read_new)                  \
    X(archive_read_free)                 \
    X(archive_read_support_filter_gzip)  \
    X(archive_read_support_filter_xz)    \
    X(archive_read_support_format_tar)   \
    X(archive_read_support_format_raw)   \
    X(archive_read_support_format_empty) \
    X(archive_read_open_filename)        \
    X(archive_read_open_fd)              \
    X(archive_read_next_header)          \
    X(archive_read_data)                 \
    X(archive_read_data_block)           \
    X(archive_filter_code)               \
    X(archive_write_disk_new)            \
    X(archive_write_free)                \
    X(archive_write_disk_set_options)    \
    X(archive_write_header)              \
    X(archive_write_data_block)          \
    X(archive_write_finish_entry)        \
    X(archive_write_close)               \
    X(archive_error_string)              \
    X(archive_errno)                     \
    X(archive_entry_free)                \
    X(archive_entry_pathname)            \
    X(archive_entry_pathname_utf8)       \
    X(archive_entry_symlink)             \
    X(archive_entry_hardlink)            \
    X(archive_entry_filetype)            \
    X(archive_entry_perm)                \
    X(archive_entry_set_perm)

namespace velmora::libarchive {

// The header declares the entry modes as mode_t; libarchive's own type for
// them must be that, or the program would pass and read another.
static_assert(std::is_same_v<__LA_MODE_T, mode_t>);

struct Api {
    // The ABI that Debian's libarchive13 (and every libarchive 3) provides.
    static constexpr const char* file = "libarchive.so.13";
    static constexpr std::string_view failure_prefix = "libarchive could not be loaded";
    VELMORA_LIBRARY_TABLE(VELMORA_LIBARCHIVE_FUNCTIONS)
};

// Opens the library on the first call (any thread); whether it can be used.
[[nodiscard]] inline Result<void> load() { return opened_library<Api>().status(); }
// Its functions, once load() has succeeded (every handle shows that it has).
inline const Api& api() noexcept { return opened_library<Api>().api(); }

}  // namespace velmora::libarchive
