// Owners of libarchive handles, so that no path out of an unpack can leak
// one, the two ways to make one, and the text libarchive gives for its last
// failure. libarchive is reached through util/archive_api.h, which opens it
// on first use: the openers here check that it could be, so every handle
// shows that libarchive::api() may be used.
#pragma once

#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include "util/archive_api.h"
#include "util/result.h"

namespace velmora {

struct ArchiveReadFree {
    void operator()(archive* a) const { libarchive::api().archive_read_free(a); }
};
struct ArchiveWriteFree {
    void operator()(archive* a) const { libarchive::api().archive_write_free(a); }
};
struct ArchiveEntryFree {
    void operator()(archive_entry* e) const { libarchive::api().archive_entry_free(e); }
};

using ArchiveReader = std::unique_ptr<archive, ArchiveReadFree>;
using ArchiveWriter = std::unique_ptr<archive, ArchiveWriteFree>;
using ArchiveEntry = std::unique_ptr<archive_entry, ArchiveEntryFree>;

// A new reader (archive_read_new) or disk writer (archive_write_disk_new);
// the failure says why there is none: libarchive could not be loaded (its
// reason), or memory ran out.
[[nodiscard]] inline Result<ArchiveReader> new_archive_reader() {
    if (auto loaded = libarchive::load(); !loaded) return tl::unexpected(std::move(loaded.error()));
    if (ArchiveReader reader{libarchive::api().archive_read_new()}) return reader;
    return fail("out of memory", ENOMEM);
}
[[nodiscard]] inline Result<ArchiveWriter> new_disk_writer() {
    if (auto loaded = libarchive::load(); !loaded) return tl::unexpected(std::move(loaded.error()));
    if (ArchiveWriter writer{libarchive::api().archive_write_disk_new()}) return writer;
    return fail("out of memory", ENOMEM);
}

// libarchive's description of its last failure on `a`, with its errno kept
// (0 when the failure was not the system's).
inline Error archive_failure(archive* a) {
    const char* text = libarchive::api().archive_error_string(a);
    return Error{text ? std::string(text) : std::string("unknown archive error"), libarchive::api().archive_errno(a)};
}

}  // namespace velmora
