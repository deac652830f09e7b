// libarchive, opened when the program first opens an archive instead of by
// the dynamic loader at start-up. Linked in, it and the ten libraries it
// needs (libxml2 and ICU, nettle, the compressors, ...) were mapped into
// every process before main(), and `version` took some 3.5 ms longer for
// them; only setup and updates ever unpack anything. Here "libarchive.so.13"
// is opened once per process, on first use, and exactly the functions this
// program calls are resolved; the types and constants are libarchive's own,
// from <archive.h> and <archive_entry.h>, which are only needed at build
// time.
//
// The functions carry libarchive's names, so a call site differs from a
// direct call only by the `libarchive::` in front (a qualified name, which
// also keeps argument-dependent lookup from finding the real ones).
//
// Every function here may be called when the library could not be opened
// (or lacks one of the functions): it then calls nothing and returns what
// libarchive returns when nothing could be made or done (a null handle or
// text, ARCHIVE_FATAL, 0). Since no handle can exist then, only the
// archive_*_new functions meet that case in practice, and their callers say
// why through load() (see archive_new_failure in util/archive_handle.h).
// None of them throws.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace velmora::libarchive {

// The start of the text that says the library is missing.
inline constexpr std::string_view load_failure_prefix = "libarchive could not be loaded";

// Opens the library and resolves its functions on the first call (from any
// thread; concurrent first calls wait for one another, later calls only
// read the outcome). The library is never closed. The error is
// load_failure_prefix, ": " and the loader's reason.
tl::expected<void, std::string> load();

// Reading.
archive* archive_read_new();
int archive_read_free(archive* a);
int archive_read_support_filter_gzip(archive* a);
int archive_read_support_filter_xz(archive* a);
int archive_read_support_format_tar(archive* a);
int archive_read_support_format_raw(archive* a);
int archive_read_support_format_empty(archive* a);
int archive_read_open_filename(archive* a, const char* filename, size_t block_size);
int archive_read_open_fd(archive* a, int fd, size_t block_size);
int archive_read_next_header(archive* a, archive_entry** entry);
la_ssize_t archive_read_data(archive* a, void* buffer, size_t size);
int archive_read_data_block(archive* a, const void** buffer, size_t* size, la_int64_t* offset);
// ARCHIVE_FATAL, which names no filter, when the library is missing.
int archive_filter_code(archive* a, int n);

// Writing to disk.
archive* archive_write_disk_new();
int archive_write_free(archive* a);
int archive_write_disk_set_options(archive* a, int flags);
int archive_write_header(archive* a, archive_entry* entry);
la_ssize_t archive_write_data_block(archive* a, const void* buffer, size_t size, la_int64_t offset);
int archive_write_finish_entry(archive* a);
int archive_write_close(archive* a);

// The last failure on `a`. The text belongs to `a`; it is load()'s reason
// when the library is missing.
const char* archive_error_string(archive* a);
int archive_errno(archive* a);

// Entries.
void archive_entry_free(archive_entry* entry);
const char* archive_entry_pathname(archive_entry* entry);
const char* archive_entry_pathname_utf8(archive_entry* entry);
const char* archive_entry_symlink(archive_entry* entry);
const char* archive_entry_hardlink(archive_entry* entry);
mode_t archive_entry_filetype(archive_entry* entry);
mode_t archive_entry_perm(archive_entry* entry);
void archive_entry_set_perm(archive_entry* entry, mode_t perm);

}  // namespace velmora::libarchive
