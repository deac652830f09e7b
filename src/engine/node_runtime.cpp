#include "engine/node_runtime.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "build_config.h"
#include "home/paths.h"
#include "log/log.h"
#include "net/digest.h"
#include "net/download.h"
#include "procs/capture.h"
#include "util/archive_handle.h"
#include "util/file_io.h"
#include "util/thread_start.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

namespace velmora {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view downloading_text = "Downloading what Velmora Sync needs\u2026";

std::string release_folder_name() { return "node-" + node_release_text(); }

// Removes the download and the unpack folders when the install step ends,
// whichever way it ends.
struct WorkFolders {
    fs::path downloads, unpack;
    ~WorkFolders() {
        remove_tree_quietly(downloads);
        remove_tree_quietly(unpack);
    }
};

SetupError would_not_unpack(std::string_view why) {
    return setup_error(sentence::damaged, fmt::format("Node.js would not unpack: {}", why));
}

// Steps of the XZ stream into the tar file, through an 8192-byte buffer.
[[nodiscard]] SetupResult<void> decompress_xz(const fs::path& archive_path, const fs::path& tar_path) {
    auto made = new_archive_reader();
    if (!made) return tl::unexpected(setup_error_from_io("opening Node.js", made.error()));
    ArchiveReader xz = std::move(*made);
    const libarchive::Api& la = libarchive::api();
    la.archive_read_support_filter_xz(xz.get());
    la.archive_read_support_format_raw(xz.get());
    if (la.archive_read_open_filename(xz.get(), archive_path.c_str(), 8192) != ARCHIVE_OK)
        return tl::unexpected(setup_error_from_io("opening Node.js", archive_failure(xz.get())));

    UniqueFd tar(::open(tar_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!tar)
        return tl::unexpected(
            setup_error_from_io("unpacking Node.js", fail_errno("create " + path_text(tar_path), errno).value()));

    // libarchive passes data that no decoder claims through unchanged, so a
    // file that is not XZ at all is caught here rather than unpacked as is.
    if (la.archive_filter_code(xz.get(), 0) != ARCHIVE_FILTER_XZ)
        return tl::unexpected(would_not_unpack("not XZ data"));
    archive_entry* entry = nullptr;
    if (la.archive_read_next_header(xz.get(), &entry) != ARCHIVE_OK)
        return tl::unexpected(would_not_unpack(archive_failure(xz.get()).message));

    std::array<char, 8192> buffer;
    for (;;) {
        const la_ssize_t n = la.archive_read_data(xz.get(), buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0) return tl::unexpected(would_not_unpack(archive_failure(xz.get()).message));
        if (!write_all(tar.get(), std::string_view(buffer.data(), static_cast<size_t>(n))))
            return tl::unexpected(
                setup_error_from_io("unpacking Node.js", fail_errno("write " + path_text(tar_path), errno).value()));
    }
    if (::close(tar.release()) != 0)
        return tl::unexpected(
            setup_error_from_io("unpacking Node.js", fail_errno("close " + path_text(tar_path), errno).value()));
    return {};
}

// The marker file holds exactly this build's release text.
bool marks_this_release(const fs::path& marker) { return file_holds(marker, node_release_text()); }

[[nodiscard]] SetupResult<void> unpack_failure(archive* a) {
    return tl::unexpected(setup_error_from_io("unpacking Node.js", archive_failure(a)));
}

// Whether a step of the disk writer failed. libarchive reports a write() that
// failed (a full disk, say) only as a warning, goes on, and pads the file
// with zeros to its full size at the end of the entry; so a warning that
// carries the system's error number is a failure here, like an error.
bool disk_step_failed(archive* disk, la_ssize_t r) {
    return r < ARCHIVE_WARN || (r < ARCHIVE_OK && libarchive::api().archive_errno(disk) != 0);
}

// A failure of the disk writer: its text with the system's reason, and the
// entry it was writing when libarchive's text does not name it.
[[nodiscard]] SetupResult<void> disk_failure(archive* disk, std::string_view entry_path) {
    Error error = archive_failure(disk);
    if (error.code > 0) error.message += fmt::format(": {}", std::strerror(error.code));
    if (!entry_path.empty() && error.message.find(entry_path) == std::string::npos)
        error.message = fmt::format("{}: {}", entry_path, error.message);
    return tl::unexpected(setup_error_from_io("unpacking Node.js", error));
}

// Unpacks the open tar into the working folder of the calling thread. Only
// for a thread whose working folder is its own (see unpack_tar_into).
[[nodiscard]] SetupResult<void> unpack_tar_here(archive* tar, std::string_view release) {
    auto made = new_disk_writer();
    if (!made) return tl::unexpected(setup_error_from_io("unpacking Node.js", made.error()));
    ArchiveWriter disk = std::move(*made);
    const libarchive::Api& la = libarchive::api();
    la.archive_write_disk_set_options(disk.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                      ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                      ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);
    for (;;) {
        archive_entry* entry = nullptr;
        const int r = la.archive_read_next_header(tar, &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return unpack_failure(tar);

        const char* raw_path = la.archive_entry_pathname(entry);
        const std::string path = raw_path ? utf8_lossy(raw_path) : std::string();
        const char* symlink = la.archive_entry_filetype(entry) == AE_IFLNK ? la.archive_entry_symlink(entry) : nullptr;
        const char* hardlink = la.archive_entry_hardlink(entry);
        if (symlink || hardlink) {
            const std::string target = utf8_lossy(symlink ? symlink : hardlink);
            if (!node_link_stays_inside(path, target, hardlink != nullptr, release))
                return tl::unexpected(
                    setup_error(sentence::setup_generic,
                                fmt::format("unpacking Node.js: {} links to {} outside {}", path, target, release)));
        }
        // The permission bits are kept; set-id and sticky bits never are.
        la.archive_entry_set_perm(entry, la.archive_entry_perm(entry) & 0777);

        if (disk_step_failed(disk.get(), la.archive_write_header(disk.get(), entry)))
            return disk_failure(disk.get(), path);
        for (;;) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            const int rd = la.archive_read_data_block(tar, &block, &size, &offset);
            if (rd == ARCHIVE_EOF) break;
            if (rd < ARCHIVE_WARN) return unpack_failure(tar);
            if (disk_step_failed(disk.get(), la.archive_write_data_block(disk.get(), block, size, offset)))
                return disk_failure(disk.get(), path);
        }
        if (disk_step_failed(disk.get(), la.archive_write_finish_entry(disk.get())))
            return disk_failure(disk.get(), path);
    }
    // Folder permissions are applied here, after everything inside them.
    if (disk_step_failed(disk.get(), la.archive_write_close(disk.get()))) return disk_failure(disk.get(), {});
    return {};
}

// libarchive's secure extraction works on paths relative to the working
// folder, which is shared by every thread of the process. So the unpack runs
// on a thread of its own that first takes a private copy of its file-system
// context (unshare(CLONE_FS)) and only then enters `unpack_dir`; no other
// thread ever sees the change. The thread owns the tar reader while it runs.
[[nodiscard]] SetupResult<void> unpack_tar_into(const fs::path& tar_path, const fs::path& unpack_dir,
                                                std::string_view release) {
    UniqueFd tar_fd(::open(tar_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!tar_fd)
        return tl::unexpected(
            setup_error_from_io("opening Node.js", fail_errno("open " + path_text(tar_path), errno).value()));
    UniqueFd dir_fd(::open(unpack_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd)
        return tl::unexpected(
            setup_error_from_io("unpacking Node.js", fail_errno("open " + path_text(unpack_dir), errno).value()));

    SetupResult<void> result;
    auto worker = try_start_thread([&] {
        if (::unshare(CLONE_FS) != 0) {
            result = tl::unexpected(
                setup_error_from_io("unpacking Node.js", fail_errno("unshare the working folder", errno).value()));
            return;
        }
        if (::fchdir(dir_fd.get()) != 0) {
            result = tl::unexpected(
                setup_error_from_io("unpacking Node.js", fail_errno("enter " + path_text(unpack_dir), errno).value()));
            return;
        }
        auto made = new_archive_reader();
        if (!made) {
            result = tl::unexpected(setup_error_from_io("opening Node.js", made.error()));
            return;
        }
        ArchiveReader tar = std::move(*made);
        libarchive::api().archive_read_support_format_tar(tar.get());
        if (libarchive::api().archive_read_open_fd(tar.get(), tar_fd.get(), 65536) != ARCHIVE_OK) {
            result = tl::unexpected(setup_error_from_io("opening Node.js", archive_failure(tar.get())));
            return;
        }
        result = unpack_tar_here(tar.get(), release);
    });
    if (!worker) return tl::unexpected(setup_error_from_io("unpacking Node.js", worker.error()));
    worker->join();
    return result;
}

}  // namespace

std::string node_release_text() { return std::string(build::node_version) + "-linux-" + std::string(build::arch); }

std::string node_archive_url(std::string_view dist_url) {
    return fmt::format("{}/{}/{}.tar.xz", dist_url, build::node_version, release_folder_name());
}

std::optional<std::string> pinned_node_sha256() {
    if (build::arch == "x64") return std::string(build::node_sha256_x64);
    if (build::arch == "arm64") return std::string(build::node_sha256_arm64);
    return std::nullopt;
}

bool node_ready(const fs::path& base) {
    std::error_code ec;
    if (!fs::exists(node_binary(base), ec)) return false;
    return marks_this_release(join_path(join_path(base, "runtime"), "installed"));
}

bool node_link_stays_inside(std::string_view entry_path, std::string_view target, bool hard_link,
                            std::string_view release) {
    if (target.empty() || target.front() == '/') return false;
    std::vector<std::string_view> parts;
    // A ".." after a named component could climb out of a folder that is
    // itself a link, which a reading of the text alone cannot follow; so ".."
    // is taken only at the front of a symbolic link's target, where it climbs
    // out of the real folder the link sits in.
    auto walk = [&parts](std::string_view text, bool dotdot_allowed) {
        bool named = false;
        while (!text.empty()) {
            const size_t slash = text.find('/');
            const std::string_view part = text.substr(0, slash);
            text = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
            if (part.empty() || part == ".") continue;
            if (part == "..") {
                if (!dotdot_allowed || named || parts.empty()) return false;
                parts.pop_back();
                continue;
            }
            named = true;
            parts.push_back(part);
        }
        return true;
    };
    if (!hard_link) {
        const size_t slash = entry_path.rfind('/');
        const std::string_view folder =
            slash == std::string_view::npos ? std::string_view() : entry_path.substr(0, slash);
        if (!walk(folder, false)) return false;
    }
    if (!walk(target, !hard_link)) return false;
    return !parts.empty() && parts.front() == release;
}

SetupResult<void> unpack_node_archive(const fs::path& archive, const fs::path& unpack_dir, std::string_view name) {
    const fs::path tar_path = join_path(unpack_dir, std::string(name) + ".tar");
    if (auto decompressed = decompress_xz(archive, tar_path); !decompressed) return decompressed;
    {
        std::error_code ignored;
        fs::remove(archive, ignored);
    }
    return unpack_tar_into(tar_path, unpack_dir, name);
}

namespace {

// The job's progress report, when it has one.
void report(const NodeInstall& job, std::string_view text, std::optional<std::uint8_t> percent) {
    if (job.progress) job.progress(text, percent);
}

// Downloads the release to `archive` and checks it against the trusted
// digest.
[[nodiscard]] SetupResult<void> download_release(const NodeInstall& job, const fs::path& archive) {
    log_app(
        fmt::format("Downloading Node.js {} ({}) from {}", build::node_version, build::arch, redact_address(job.url)));
    report(job, downloading_text, 0);
    auto downloaded = download_file(DownloadRequest{
        .url = job.url,
        .destination = archive,
        .label = "downloading Node.js",
        .cancelled = job.cancelled,
        .on_percent = [&job](std::uint8_t percent) { report(job, downloading_text, percent); },
        .limits = {},
    });
    if (!downloaded) return downloaded;

    report(job, "Checking the download\u2026", std::nullopt);
    if (!job.sha256)
        return tl::unexpected(setup_error(sentence::setup_generic, fmt::format("no Node.js for {}", build::arch)));
    if (!file_sha256_matches(archive, *job.sha256))
        return tl::unexpected(setup_error(sentence::damaged, "Node.js checksum mismatch"));
    return {};
}

// Unpacks the release into an emptied `unpack` folder.
[[nodiscard]] SetupResult<void> unpack_release(const fs::path& archive, const fs::path& unpack,
                                               const std::string& name) {
    remove_tree_quietly(unpack);
    {
        std::error_code ec;
        fs::create_directories(unpack, ec);
        if (ec)
            return tl::unexpected(setup_error_from_io("making the unpack folder",
                                                      Error{path_text(unpack) + ": " + ec.message(), ec.value()}));
    }
    return unpack_node_archive(archive, unpack, name);
}

// Replaces `target` with the unpacked release. A marker for this release
// vouches for the folder about to be replaced; the new one earns it only by
// passing the version check. A marker for another release vouches for
// nothing here and stays.
[[nodiscard]] SetupResult<void> put_in_place(const fs::path& unpacked_release, const fs::path& target,
                                             const fs::path& marker) {
    if (marks_this_release(marker) && ::unlink(marker.c_str()) != 0 && errno != ENOENT)
        return tl::unexpected(
            setup_error_from_io("putting Node.js in place", fail_errno("remove " + path_text(marker), errno).value()));
    remove_tree_quietly(target);
    if (::rename(unpacked_release.c_str(), target.c_str()) != 0)
        return tl::unexpected(setup_error_from_io(
            "putting Node.js in place",
            fail_errno("rename " + path_text(unpacked_release) + " to " + path_text(target), errno).value()));
    return {};
}

// The new Node.js answers --version with this build's version; it runs in
// the agent's own environment here.
[[nodiscard]] SetupResult<void> check_it_runs(const fs::path& base) {
    Command version_check;
    version_check.program = node_binary(base).native();
    version_check.args = {"--version"};
    const std::optional<std::string> output = run_capture(version_check, 30s);
    const std::string_view answer = output ? trim_unicode_space(*output) : std::string_view();
    if (!output || answer != build::node_version)
        return tl::unexpected(
            setup_error(sentence::setup_generic,
                        fmt::format("Node.js was unpacked but does not run ({})",
                                    output ? "printed " + debug_quote(answer) : std::string("nothing was captured"))));
    return {};
}

// Removes the folders of other releases under `runtime`; files and links
// named like one stay.
void remove_older_releases(const fs::path& runtime, const std::string& name) {
    std::error_code ec;
    for (fs::directory_iterator it(runtime, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string entry = it->path().filename().native();
        if (!entry.starts_with("node-") || entry == name) continue;
        std::error_code kind_ec;
        if (it->symlink_status(kind_ec).type() == fs::file_type::directory) remove_tree_quietly(it->path());
    }
}

[[nodiscard]] SetupResult<void> write_marker(const fs::path& marker) {
    UniqueFd fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    const std::string text = node_release_text();
    Result<void> written = fd ? Result<void>() : fail_errno("create " + path_text(marker), errno);
    if (written && !write_all(fd.get(), text)) written = fail_errno("write " + path_text(marker), errno);
    if (written && ::close(fd.release()) != 0) written = fail_errno("close " + path_text(marker), errno);
    if (!written) return tl::unexpected(setup_error_from_io("marking Node.js installed", written.error()));
    return {};
}

}  // namespace

SetupResult<void> install_node(const NodeInstall& job) {
    const fs::path runtime = join_path(job.base, "runtime");
    const std::string name = release_folder_name();
    const fs::path target = node_dir(job.base);
    const fs::path marker = join_path(runtime, "installed");
    WorkFolders work{join_path(runtime, "downloads"), join_path(runtime, ".unpack")};
    const fs::path archive = join_path(work.downloads, name + ".tar.xz");

    if (auto downloaded = download_release(job, archive); !downloaded) return downloaded;
    report(job, "Unpacking\u2026", std::nullopt);
    if (auto unpacked = unpack_release(archive, work.unpack, name); !unpacked) return unpacked;
    if (auto placed = put_in_place(join_path(work.unpack, name), target, marker); !placed) return placed;
    if (auto runs = check_it_runs(job.base); !runs) return runs;
    remove_older_releases(runtime, name);
    if (auto marked = write_marker(marker); !marked) return marked;
    log_app(fmt::format("Node.js {} is ready at {}", build::node_version, path_text(target)));
    return {};
}

}  // namespace velmora
