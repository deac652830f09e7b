/*
 * Moves a sync package between the app, app-staging and app-previous folders under the base
 * folder, and copies a package tree entry by entry. swap_in_staging renames app aside to
 * app-previous and staging into app, moving the old folder back when the second rename fails.
 * restore_interrupted_swap and finish_interrupted_swap repair the two states a cut-short swap can
 * leave: the first acts when app is gone, the second when both app and app-previous exist.
 * copy_tree recurses through folders and stops at the first failure, keeping its error code.
 */
#include "engine/package_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "home/paths.h"
#include "log/log.h"
#include "status/json.h"
#include "util/file_io.h"

namespace velmora {

namespace {

// Builds an error such as "make <path>: <message>" that carries the error code's numeric value, so
// a caller can still tell a full disk from other failures.
tl::unexpected<Error> fail_at(std::string_view what, const fs::path& path, const std::error_code& ec) {
    return fail(std::string(what) + " " + path_text(path) + ": " + ec.message(), ec.value());
}

}  // namespace

SetupResult<void> swap_in_staging(const fs::path& base) {
    const fs::path app = join_path(base, "app");
    const fs::path staging = join_path(base, "app-staging");
    const fs::path previous = join_path(base, "app-previous");
    // A leftover app-previous is cleared first, because renaming app onto an existing non-empty
    // folder would fail.
    remove_tree_quietly(previous);

    std::error_code ec;
    // An error from exists counts as no app: the first rename is skipped, and there is nothing to
    // move back later.
    const bool had_app = fs::exists(app, ec);
    if (had_app && ::rename(app.c_str(), previous.c_str()) != 0)
        return tl::unexpected(
            setup_error_from_io("setting the old package aside",
                                fail_errno("rename " + path_text(app) + " to " + path_text(previous), errno).value()));
    if (::rename(staging.c_str(), app.c_str()) != 0) {
        const Error error = fail_errno("rename " + path_text(staging) + " to " + path_text(app), errno).value();
        // Left as it is when this fails too: the next start finds app
        // missing and app-previous whole, and moves it back then.
        if (had_app && ::rename(previous.c_str(), app.c_str()) != 0) {
            // Saved at once, before the path formatting and logging calls can overwrite errno.
            const int code = errno;
            log_app(fmt::format("Could not move {} back to {}: {}", path_text(previous), path_text(app),
                                std::strerror(code)));
        }
        return tl::unexpected(setup_error_from_io("putting the new package in place", error));
    }
    // The old package is removed only once the new one is in place as app.
    remove_tree_quietly(previous);
    return {};
}

void restore_interrupted_swap(const fs::path& base) {
    const fs::path app = join_path(base, "app");
    const fs::path previous = join_path(base, "app-previous");
    struct stat st {};
    // Missing means nothing by that name at all, not even a dangling link.
    if (::lstat(app.c_str(), &st) == 0 || errno != ENOENT) return;
    std::error_code ec;
    // app-previous counts as a package only when its dist entry is a regular file; an empty or
    // half-removed folder is left alone.
    if (!fs::is_regular_file(dist_entry(previous), ec)) return;
    if (::rename(previous.c_str(), app.c_str()) != 0) {
        const int code = errno;
        log_app(fmt::format("An earlier package swap did not finish, and {} could not be moved back to {}: {}",
                            path_text(previous), path_text(app), std::strerror(code)));
        return;
    }
    log_app(fmt::format("An earlier package swap did not finish; moved {} back to {}", path_text(previous),
                        path_text(app)));
}

std::optional<std::string> finish_interrupted_swap(const fs::path& base) {
    const fs::path app = join_path(base, "app");
    const fs::path previous = join_path(base, "app-previous");
    std::error_code ec;
    // Both must hold; app-previous with no usable app is restore_interrupted_swap's case instead.
    if (!fs::exists(previous, ec) || !fs::is_regular_file(dist_entry(app), ec)) return std::nullopt;
    remove_tree_quietly(previous);
    // A package's own record of its version; a few kilobytes at most.
    constexpr std::size_t package_json_limit = 1 << 20;
    std::string version;
    const auto text =
        read_file(join_path(join_path(app, "node_modules/velmora-sync"), "package.json"), package_json_limit);
    // A missing, unreadable or oversized file leaves the version empty rather than failing.
    if (text && text->size() <= package_json_limit)
        if (const auto json = parse_json(*text, DuplicateKeys::refuse)) version = text_field(*json, "version");
    log_app(fmt::format("An earlier package swap did not finish; removed {} and kept {}", path_text(previous),
                        path_text(app)));
    // An empty version, whether missing, unparsed or an empty string, returns none, so no empty
    // version is recorded.
    if (version.empty()) return std::nullopt;
    return version;
}

Result<void> copy_tree(const fs::path& source, const fs::path& destination) {
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec) return fail_at("make", destination, ec);
    fs::directory_iterator it(source, ec);
    if (ec) return fail_at("list", source, ec);
    // A failed step to the next entry ends the loop with `ec` set.
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        const fs::path from = it->path();
        const fs::path to = join_path(destination, from.filename().native());
        // symlink_status looks at the entry itself, so a link is copied as a link and never
        // followed.
        const fs::file_status status = it->symlink_status(ec);
        if (ec) return fail_at("read", from, ec);
        if (fs::is_symlink(status)) {
            const fs::path target = fs::read_symlink(from, ec);
            if (ec) return fail_at("read the link", from, ec);
            // The target text is copied unchanged, so a relative link resolves against its new
            // folder.
            fs::create_symlink(target, to, ec);
            if (ec) return fail_at("make the link", to, ec);
        } else if (fs::is_directory(status)) {
            if (auto copied = copy_tree(from, to); !copied) return copied;
        } else if (fs::is_regular_file(status)) {
            // Copied by hand: the standard library's copy reports a full
            // disk as an input/output error, and the user must be told
            // that the disk is full.
            auto copied = copy_contents(from, to);
            if (!copied) return tl::unexpected(copied.error());
            // Closing explicitly lets a late write error that close reports fail the copy.
            if (::close(copied->release()) != 0) return fail_errno("close " + path_text(to), errno);
        } else {
            return fail_at("copy", from, std::make_error_code(std::errc::not_supported));
        }
    }
    // Reached at the end of the listing and also when a step to the next entry failed; only the
    // latter leaves ec set.
    if (ec) return fail_at("list", source, ec);
    return {};
}

}  // namespace velmora
