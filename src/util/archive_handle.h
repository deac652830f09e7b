// Owners of libarchive handles, so that no path out of an unpack can leak
// one, and the text libarchive gives for its last failure.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <string>

#include "util/result.h"

namespace velmora {

struct ArchiveReadFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct ArchiveWriteFree {
    void operator()(archive* a) const { archive_write_free(a); }
};
struct ArchiveEntryFree {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

using ArchiveReader = std::unique_ptr<archive, ArchiveReadFree>;
using ArchiveWriter = std::unique_ptr<archive, ArchiveWriteFree>;
using ArchiveEntry = std::unique_ptr<archive_entry, ArchiveEntryFree>;

// libarchive's description of its last failure on `a`, with its errno kept
// (0 when the failure was not the system's).
inline Error archive_failure(archive* a) {
    const char* text = archive_error_string(a);
    return Error{text ? std::string(text) : std::string("unknown archive error"), archive_errno(a)};
}

}  // namespace velmora
