// Writes small tar archives (gzip- or XZ-compressed) with whatever entries a
// test needs, hostile ones included, through libarchive's writer.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace velmora::fixtures {

// One archive entry. Which fields count depends on kind: data only for files, link only for
// symlinks and hard links.
struct TarItem {
    enum class Kind { file, dir, symlink, hardlink, fifo };
    std::string path;
    Kind kind = Kind::file;
    std::string data;  // a file's content
    // Permission bits written to the header. The factories choose 0755 for folders, 0777 for
    // symlinks and 0644 otherwise.
    mode_t perm = 0644;
    std::string link;  // a link's target

    static TarItem file(std::string path, std::string data = "x", mode_t perm = 0644) {
        return {std::move(path), Kind::file, std::move(data), perm, {}};
    }
    static TarItem dir(std::string path) { return {std::move(path), Kind::dir, {}, 0755, {}}; }
    static TarItem symlink(std::string path, std::string target) {
        return {std::move(path), Kind::symlink, {}, 0777, std::move(target)};
    }
    static TarItem hardlink(std::string path, std::string target) {
        // A hard link is written as a regular-file header that names its target in link and
        // carries no data of its own.
        return {std::move(path), Kind::hardlink, {}, 0644, std::move(target)};
    }
    static TarItem fifo(std::string path) { return {std::move(path), Kind::fifo, {}, 0644, {}}; }
};

// none adds no filter, so the output is an uncompressed tar.
enum class Compression { none, gzip, xz };

inline void write_tar(const std::filesystem::path& out, const std::vector<TarItem>& items,
                      Compression compression = Compression::gzip) {
    archive* a = archive_write_new();
    // The restricted pax format writes plain ustar headers and adds pax extensions only for
    // entries that need them.
    archive_write_set_format_pax_restricted(a);
    if (compression == Compression::gzip) archive_write_add_filter_gzip(a);
    if (compression == Compression::xz) archive_write_add_filter_xz(a);
    // Failing to open or to write a header throws with libarchive's message. Data writes and
    // closing are not checked.
    if (archive_write_open_filename(a, out.c_str()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    for (const TarItem& item : items) {
        archive_entry* e = archive_entry_new();
        archive_entry_copy_pathname(e, item.path.c_str());
        archive_entry_set_perm(e, item.perm);
        // A fixed zero mtime keeps the time of the test run out of the entries.
        archive_entry_set_mtime(e, 0, 0);
        switch (item.kind) {
            case TarItem::Kind::file:
                archive_entry_set_filetype(e, AE_IFREG);
                // A regular file's size must be in its header before its bytes follow. A file made
                // with empty data becomes a zero-length entry with nothing written.
                archive_entry_set_size(e, static_cast<la_int64_t>(item.data.size()));
                break;
            case TarItem::Kind::dir:
                archive_entry_set_filetype(e, AE_IFDIR);
                break;
            case TarItem::Kind::symlink:
                archive_entry_set_filetype(e, AE_IFLNK);
                archive_entry_copy_symlink(e, item.link.c_str());
                break;
            case TarItem::Kind::hardlink:
                archive_entry_set_filetype(e, AE_IFREG);
                archive_entry_copy_hardlink(e, item.link.c_str());
                break;
            case TarItem::Kind::fifo:
                archive_entry_set_filetype(e, AE_IFIFO);
                break;
        }
        // Only results below ARCHIVE_WARN count as failures, so warnings about unusual entries
        // still let the archive be written.
        if (archive_write_header(a, e) < ARCHIVE_WARN) throw std::runtime_error(archive_error_string(a));
        if (!item.data.empty()) archive_write_data(a, item.data.data(), item.data.size());
        archive_entry_free(e);
    }
    // Closing flushes the compression filter and the final tar blocks. Freeing then releases the
    // writer.
    archive_write_close(a);
    archive_write_free(a);
}

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_text(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// lstat reports a symlink's own mode, not its target's. A missing path gives 0, and the mask keeps
// the permission bits plus setuid, setgid and sticky.
inline mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// A fresh folder under the temporary folder, removed with the object.

}  // namespace velmora::fixtures
