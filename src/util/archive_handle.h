// Owners of libarchive handles, so that no path out of an unpack can leak
// one, and the text libarchive gives for its last failure. libarchive is
// reached through util/archive_api.h, which opens it on first use.
#pragma once

#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include "util/archive_api.h"
#include "util/result.h"

namespace velmora {

struct ArchiveReadFree {
    void operator()(archive* a) const { libarchive::archive_read_free(a); }
};
struct ArchiveWriteFree {
    void operator()(archive* a) const { libarchive::archive_write_free(a); }
};
struct ArchiveEntryFree {
    void operator()(archive_entry* e) const { libarchive::archive_entry_free(e); }
};

using ArchiveReader = std::unique_ptr<archive, ArchiveReadFree>;
using ArchiveWriter = std::unique_ptr<archive, ArchiveWriteFree>;
using ArchiveEntry = std::unique_ptr<archive_entry, ArchiveEntryFree>;

// libarchive's description of its last failure on `a`, with its errno kept
// (0 when the failure was not the system's).
inline Error archive_failure(archive* a) {
    const char* text = libarchive::archive_error_string(a);
    return Error{text ? std::string(text) : std::string("unknown archive error"), libarchive::archive_errno(a)};
}

// Why archive_read_new or archive_write_disk_new gave no handle: libarchive
// could not be loaded (its reason), or memory ran out.
inline Error archive_new_failure() {
    if (auto loaded = libarchive::load(); !loaded) return Error{std::move(loaded.error()), 0};
    return Error{"out of memory", ENOMEM};
}

}  // namespace velmora
