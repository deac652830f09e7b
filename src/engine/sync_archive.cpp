#include "engine/sync_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "home/paths.h"
#include "util/file_io.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

namespace velmora {

namespace {

constexpr std::string_view prefix = "package/";
constexpr size_t read_buffer_bytes = 32 * 1024;

SetupError archive_error(std::string detail) { return setup_error(sentence::setup_generic, std::move(detail)); }

// A file or folder of the package that could not be made or written: a full
// disk is told as such, so the user knows what to free.
SetupError write_error(std::string detail, int code) {
    return setup_error(io_failure_sentence(code), std::move(detail));
}

SetupError read_error(archive* a) {
    return archive_error(fmt::format("could not read sync.tgz: {}", archive_failure(a).message));
}

// The path as libarchive read it: the header's own bytes when it has them,
// else its UTF-8 form (a pax path this locale cannot spell).
std::string entry_path_text(archive_entry* entry) {
    if (const char* raw = libarchive::api().archive_entry_pathname(entry)) return utf8_lossy(raw);
    if (const char* utf8 = libarchive::api().archive_entry_pathname_utf8(entry)) return utf8_lossy(utf8);
    return {};
}

// libarchive reports a hard link as a regular file that names its target, so
// the target decides; it gives no kind for a tar type flag it maps onto a
// regular file or a folder (see sync_entry_allowed's callers).
SyncEntryKind entry_kind(archive_entry* entry) {
    if (libarchive::api().archive_entry_hardlink(entry) != nullptr) return SyncEntryKind::other;
    switch (libarchive::api().archive_entry_filetype(entry)) {
        case AE_IFREG:
            return SyncEntryKind::file;
        case AE_IFDIR:
            return SyncEntryKind::directory;
        default:
            return SyncEntryKind::other;
    }
}

[[nodiscard]] SetupResult<ArchiveReader> open_for_pass(const fs::path& path) {
    auto reader = open_sync_tgz(path);
    if (!reader)
        return tl::unexpected(archive_error(fmt::format("could not open sync.tgz: {}", reader.error().message)));
    return std::move(*reader);
}

SetupError broken_rule(std::string_view path) {
    return archive_error(
        fmt::format("sync.tgz holds something besides the package's own files and folders ({})", path));
}

SetupError write_failure(const fs::path& destination, int code) {
    return write_error(fmt::format("could not write {}: {}", path_text(destination), std::strerror(code)), code);
}

[[nodiscard]] SetupResult<void> write_file_entry(archive* reader, archive_entry* entry, const fs::path& destination) {
    const fs::path parent = destination.parent_path();
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec)
        return tl::unexpected(
            write_error(fmt::format("could not make {}: {}", path_text(parent), ec.message()), ec.value()));

    UniqueFd file(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!file) return tl::unexpected(write_failure(destination, errno));
    // Straight from the decoder into the file; a hole in a sparse entry
    // arrives as zeros.
    std::array<char, read_buffer_bytes> buffer;
    for (;;) {
        const la_ssize_t n = libarchive::api().archive_read_data(reader, buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0) return tl::unexpected(read_error(reader));
        if (!write_all(file.get(), std::string_view(buffer.data(), static_cast<size_t>(n))))
            return tl::unexpected(write_failure(destination, errno));
    }
    // A mode the owner could not use, or that lets others write or gain
    // privileges, is never written as it stands.
    [[maybe_unused]] const int ignored =
        ::fchmod(file.get(), sync_file_mode(libarchive::api().archive_entry_perm(entry)));
    if (::close(file.release()) != 0) return tl::unexpected(write_failure(destination, errno));
    return {};
}

}  // namespace

std::string sync_relative_path(std::string_view path) {
    while (path.starts_with(prefix)) path.remove_prefix(prefix.size());
    while (path.ends_with('/')) path.remove_suffix(1);
    return std::string(path);
}

bool sync_entry_allowed(std::string_view path, SyncEntryKind kind) {
    if (kind == SyncEntryKind::other) return false;
    if (path.size() < prefix.size() || !path.starts_with(prefix)) return false;
    if (path.find_first_of("\\:") != std::string_view::npos) return false;
    // A trailing "/" marks a folder; every other component must be named,
    // or the path would restart at "/" once the prefix is gone.
    std::string_view rest = path;
    while (rest.ends_with('/')) rest.remove_suffix(1);
    while (!rest.empty()) {
        const size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        if (part.empty() || part == "..") return false;
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    return true;
}

mode_t sync_file_mode(mode_t header_mode) { return (header_mode & 0155) | 0600; }

Result<ArchiveReader> open_sync_tgz(const fs::path& path) {
    auto made = new_archive_reader();
    if (!made) return tl::unexpected(made.error());
    ArchiveReader reader = std::move(*made);
    const libarchive::Api& la = libarchive::api();
    la.archive_read_support_filter_gzip(reader.get());
    la.archive_read_support_format_tar(reader.get());
    // A gzip stream holding no bytes at all is an empty archive, not an
    // unreadable one.
    la.archive_read_support_format_empty(reader.get());
    if (la.archive_read_open_filename(reader.get(), path.c_str(), read_buffer_bytes) != ARCHIVE_OK)
        return tl::unexpected(archive_failure(reader.get()));
    // Data that no decoder claims passes through libarchive unchanged; a
    // package is always gzip-compressed.
    if (la.archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_GZIP) return fail("not gzip data", EILSEQ);
    return reader;
}

SetupResult<std::size_t> check_sync_tgz(const fs::path& path) {
    auto reader = open_for_pass(path);
    if (!reader) return tl::unexpected(reader.error());
    std::size_t count = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        const int r = libarchive::api().archive_read_next_header(reader->get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return tl::unexpected(read_error(reader->get()));
        const std::string text = entry_path_text(entry);
        if (!sync_entry_allowed(text, entry_kind(entry))) return tl::unexpected(broken_rule(text));
        ++count;
    }
    if (count == 0) return tl::unexpected(archive_error("sync.tgz is empty"));
    return count;
}

SetupResult<void> extract_sync_tgz(const fs::path& path, const fs::path& target) {
    auto reader = open_for_pass(path);
    if (!reader) return tl::unexpected(reader.error());
    for (;;) {
        archive_entry* entry = nullptr;
        const int r = libarchive::api().archive_read_next_header(reader->get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return tl::unexpected(read_error(reader->get()));
        const std::string text = entry_path_text(entry);
        const SyncEntryKind kind = entry_kind(entry);
        if (!sync_entry_allowed(text, kind)) return tl::unexpected(broken_rule(text));
        const std::string relative = sync_relative_path(text);
        if (relative.empty()) continue;
        const fs::path destination = join_path(target, relative);
        if (kind == SyncEntryKind::directory) {
            std::error_code ec;
            fs::create_directories(destination, ec);
            if (ec)
                return tl::unexpected(write_error(
                    fmt::format("could not make {}: {}", path_text(destination), ec.message()), ec.value()));
            continue;
        }
        if (auto written = write_file_entry(reader->get(), entry, destination); !written) return written;
    }
    return {};
}

}  // namespace velmora
