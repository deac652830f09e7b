/*
 * Installs the sync package by reading its address, version and digest from a sync.json manifest,
 * refusing it unless the address, digest and release signature hold, then downloading it, checking
 * its digest, unpacking it in two passes into app-staging and running npm there. An
 * InstallLeftovers object, made once the staging folder exists, clears the download and npm cache
 * on every return and also clears the staging folder unless the install reached its end. The same
 * staging folder is later swapped in by finish_package_update, or by replace_older_setup after the
 * package's own --uninstall. The helpers build the download address, shorten npm output for the
 * log and map npm's output to a user sentence.
 */
#include "engine/sync_package.h"

#include <array>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/agent_scan.h"
#include "engine/app_process.h"
#include "engine/engine.h"
#include "engine/package_folders.h"
#include "engine/sync_archive.h"
#include "home/desktop_paths.h"
#include "home/paths.h"
#include "log/log.h"
#include "net/digest.h"
#include "net/download.h"
#include "net/http.h"
#include "net/verify.h"
#include "util/ascii.h"
#include "util/file_io.h"
#include "util/utf8.h"

namespace velmora {

namespace {

using namespace std::string_view_literals;

// Relative to the staging folder; npm ci and rebuild run in this folder.
constexpr std::string_view package_folder = "node_modules/velmora-sync";

// Whatever way an install ends once its staging folder exists: the download
// and npm's cache go, and so does the staging folder unless it holds the
// finished package.
struct InstallLeftovers {
    fs::path downloads, npm_cache, staging;
    bool staged = false;
    ~InstallLeftovers() {
        remove_tree_quietly(downloads);
        remove_tree_quietly(npm_cache);
        // staged turns true only after npm has worked, so any earlier failure leaves no half-built
        // staging folder.
        if (!staged) remove_tree_quietly(staging);
    }
};

struct NpmFailureGroup {
    // Groups with fewer than five codes are padded with empty views, which npm_failure skips.
    std::array<std::string_view, 5> texts;
    std::string_view sentence;
    bool offline;
};

// Searched in this order; the first group with a hit decides.
constexpr std::array<NpmFailureGroup, 3> npm_failure_groups{{
    {{"ENOSPC"}, sentence::disk_full, false},
    {{"ENOTFOUND", "EAI_AGAIN", "ENETUNREACH", "ETIMEDOUT", "ECONNREFUSED"}, sentence::no_internet, true},
    {{"SELF_SIGNED_CERT", "UNABLE_TO_GET_ISSUER_CERT", "E403", "E407", "ECONNRESET"}, sentence::network_blocking, true},
}};

}  // namespace

// Example: an address without '?' and version "1.2+3" gets "?v=1.2%2B3"; an address with a query
// gets "&v=" instead, keeping its own parameters.
std::string package_download_url(std::string_view url, std::string_view version) {
    std::string out(url);
    out += url.find('?') != std::string_view::npos ? "&v=" : "?v=";
    // Only the unreserved characters pass unchanged; every other byte, including each byte of a
    // multi-byte character, becomes %XX in upper-case hex.
    for (const unsigned char c : version) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~';
        if (plain)
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::string tail_lines(std::string_view text, std::size_t count) {
    std::vector<std::string_view> lines;
    // A text ending in "\n" yields no empty last line, because the loop stops once nothing is left
    // after it.
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A '\r' is dropped only before a '\n', so a lone final "\r" stays.
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    // Example: "a\nb\r\nc" with count 2 gives "b | c"; with count 5, all three lines.
    const size_t first = lines.size() > count ? lines.size() - count : 0;
    std::string out;
    for (size_t i = first; i < lines.size(); ++i) {
        if (i > first) out += " | ";
        out += lines[i];
    }
    return out;
}

SetupError npm_failure(int code, std::string_view output) {
    std::string detail = fmt::format("npm ended with exit code {}", code);
    for (const NpmFailureGroup& group : npm_failure_groups)
        for (const std::string_view text : group.texts)
            if (!text.empty() && output.find(text) != std::string_view::npos)
                return sentence::failure(group.sentence, std::move(detail), group.offline);
    // No known code in the output: the generic sentence, not marked offline.
    return sentence::failure(sentence::setup_generic, std::move(detail));
}

std::optional<std::string> read_sync_version(const fs::path& app_folder) {
    const auto script = read_file(sync_cli_script(app_folder));
    // Invalid UTF-8 counts as unreadable, so the returned version is always valid UTF-8.
    if (!script || !is_valid_utf8(*script)) return std::nullopt;
    const std::string& text = *script;
    constexpr std::string_view marker = "const SYNC_VERSION = \"";
    const size_t start = text.find(marker);
    if (start == std::string::npos) return std::nullopt;
    const size_t first = start + marker.size();
    // The version runs up to the next double quote, with no escape handling.
    const size_t close = text.find('"', first);
    if (close == std::string::npos) return std::nullopt;
    std::string version = text.substr(first, close - first);
    // A version starting with "__" is an unfilled placeholder and gives no version.
    if (version.empty() || version.starts_with("__")) return std::nullopt;
    return version;
}

namespace {

// What sync.json says about the package to fetch.
struct PackageSource {
    std::string version, url, sha256;
};

PackageSource package_source(const Json& manifest) {
    // A "url" that is missing or not a string falls back to the default package address; version
    // and sha256 come from text_field.
    const bool has_url = manifest.is_object() && manifest.contains("url") && manifest["url"].is_string();
    return PackageSource{
        .version = text_field(manifest, "version"),
        .url = has_url ? manifest["url"].get<std::string>() : sync_package_url(),
        .sha256 = ascii_lower(text_field(manifest, "sha256")),
    };
}

// The manifest names a download that may be fetched and checked, and
// carries the release signature.
[[nodiscard]] SetupResult<void> check_package_source(const PackageSource& source, const Json& manifest) {
    // The address and digest are checked before the signature, so a manifest with neither reports
    // the missing download.
    if (!url_allowed(source.url) || !is_sha256_hex(source.sha256))
        return tl::unexpected(
            setup_error(sentence::not_available, fmt::format("sync.json names no usable download (url {}, sha256 {})",
                                                             redact_address(source.url), source.sha256)));
    if (!verify_release_signature("sync", manifest))
        return tl::unexpected(setup_error(
            sentence::not_available,
            fmt::format("sync.json for {} is not signed with Velmora's release key; not installed", source.version)));
    return {};
}

[[nodiscard]] SetupResult<void> make_empty_staging(const fs::path& staging) {
    // Anything left from an earlier attempt goes first, so the staging folder always starts empty.
    remove_tree_quietly(staging);
    std::error_code ec;
    fs::create_directories(staging, ec);
    if (ec)
        return tl::unexpected(setup_error_from_io("making the staging folder",
                                                  Error{path_text(staging) + ": " + ec.message(), ec.value()}));
    return {};
}

// Downloads the package to `archive` and checks its digest.
[[nodiscard]] SetupResult<void> download_package(SharedStatus& shared, const PackageSource& source,
                                                 const fs::path& archive, bool quiet) {
    const std::string address = package_download_url(source.url, source.version);
    log_app(fmt::format("Downloading Velmora Sync {}", source.version));
    // Left empty when quiet, so no progress is published.
    std::function<void(std::uint8_t)> on_percent;
    if (!quiet)
        on_percent = [&shared](std::uint8_t percent) {
            set_progress(shared, "Downloading Velmora Sync\u2026", percent);
        };
    auto downloaded = download_file(DownloadRequest{
        .url = address,
        .destination = archive,
        .label = "downloading Velmora Sync",
        .cancelled = [&shared] { return shared.quitting.load(); },
        .on_percent = std::move(on_percent),
        .limits = {},
    });
    if (!downloaded) return downloaded;
    // The digest is checked only after the whole file is down; on mismatch the file stays until
    // InstallLeftovers removes the downloads folder.
    if (!file_sha256_matches(archive, source.sha256))
        return tl::unexpected(setup_error(sentence::damaged, "Velmora Sync checksum mismatch"));
    return {};
}

// The archive's two passes: the check of every entry, then the extraction
// into `target`.
[[nodiscard]] SetupResult<void> unpack_package(const fs::path& archive, const fs::path& target) {
    // The check pass runs before the target folder is made, so a rejected archive writes nothing.
    if (auto checked = check_sync_tgz(archive); !checked) return tl::unexpected(std::move(checked.error()));
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec)
        return tl::unexpected(setup_error(io_failure_sentence(ec.value()),
                                          fmt::format("could not make {}: {}", path_text(target), ec.message())));
    return extract_sync_tgz(archive, target);
}

// npm ci and, when that worked, the rebuild of the native modules in
// `target`; the package is usable when both worked and its entry point is
// there.
[[nodiscard]] SetupResult<void> npm_install(EngineState& state, const fs::path& target, const fs::path& staging,
                                            const fs::path& npm_cache) {
    // npm is run by the bundled node from the node folder under the base folder, not from the
    // system.
    const std::string npm_cli = path_text(join_path(node_dir(state.base.path), "lib/node_modules/npm/bin/npm-cli.js"));
    const std::string cache = path_text(npm_cache);
    // Scripts are ignored and the cache is private to this install so it can be removed
    // afterwards.
    auto npm = run_node(state,
                        {npm_cli, "ci", "--omit=dev", "--ignore-scripts", "--no-audit", "--no-fund", "--loglevel=error",
                         "--cache", cache},
                        target, 900, true);
    if (!npm) return tl::unexpected(std::move(npm.error()));
    // The rebuild runs only after a clean ci; from then on npm holds the rebuild's result, so the
    // log and the exit code below describe the last command run.
    if (npm->code == 0) {
        npm = run_node(state, {npm_cli, "rebuild", "koffi", "node-pty", "--loglevel=error", "--cache", cache}, target,
                       300, true);
        if (!npm) return tl::unexpected(std::move(npm.error()));
    }
    if (!trim_unicode_space(utf8_lossy(npm->output)).empty()) log_app("npm: " + tail_lines(npm->output, 20));

    std::error_code ec;
    // A zero exit is not enough: the package's entry point must exist in the staging folder too.
    if (npm->code != 0 || !fs::exists(dist_entry(staging), ec))
        return tl::unexpected(npm_failure(npm->code, npm->output));
    return {};
}

}  // namespace

SetupResult<std::string> install_sync_package(EngineState& state, const Json& manifest, bool quiet) {
    SharedStatus& shared = *state.shared;
    const PackageSource source = package_source(manifest);
    // Nothing is written to disk before the manifest is found usable and signed.
    if (auto usable = check_package_source(source, manifest); !usable) return tl::unexpected(std::move(usable.error()));

    const fs::path runtime = join_path(state.base.path, "runtime");
    const fs::path staging = join_path(state.base.path, "app-staging");
    if (auto made = make_empty_staging(staging); !made) return tl::unexpected(std::move(made.error()));
    InstallLeftovers leftovers{join_path(runtime, "downloads"), join_path(runtime, "npm-cache"), staging};

    const fs::path archive = join_path(leftovers.downloads, "sync.tgz");
    if (auto downloaded = download_package(shared, source, archive, quiet); !downloaded)
        return tl::unexpected(std::move(downloaded.error()));
    if (!quiet) set_progress(shared, "Installing Velmora Sync\u2026", std::nullopt);
    const fs::path target = join_path(staging, package_folder);
    if (auto unpacked = unpack_package(archive, target); !unpacked) return tl::unexpected(std::move(unpacked.error()));
    if (auto built = npm_install(state, target, staging, leftovers.npm_cache); !built)
        return tl::unexpected(std::move(built.error()));
    leftovers.staged = true;
    // The version in the staged script wins; the manifest's version is used only when the script
    // has none.
    return read_sync_version(staging).value_or(source.version);
}

SetupResult<void> run_package_uninstall(EngineState& state, const fs::path& script) {
    log_app("Removing older Velmora Sync setups (the package's --uninstall)");
    auto ran = run_node(state, {path_text(script), "--uninstall", "--base-dir", path_text(state.base.path)},
                        std::nullopt, 180, false);
    if (!ran) return tl::unexpected(std::move(ran.error()));
    // A nonzero exit is only logged; what decides the result is whether the older setup is gone
    // afterwards.
    if (ran->code != 0)
        log_app(fmt::format("--uninstall ended with exit code {}: {}", ran->code, tail_lines(ran->output, 5)));
    if (older_setup_present(state.base))
        return tl::unexpected(
            setup_error(sentence::older_setup_stays, "the older login item is still there after --uninstall"));
    // Runs only after the older setup is confirmed gone.
    refresh_autostart(state);
    return {};
}

SetupResult<void> replace_older_setup(EngineState& state) {
    const fs::path base = state.base.path;
    set_progress(*state.shared, "Replacing the older Velmora Sync\u2026", std::nullopt);
    // The sync application is stopped before the copy so the copy sees a folder nothing is
    // changing, and it is not started again here.
    stop_app(state);
    const fs::path staging = join_path(base, "app-staging");
    remove_tree_quietly(staging);
    // All three steps sit in one lambda so that any failure among them reaches the single staging
    // cleanup below.
    auto replaced = [&]() -> SetupResult<void> {
        if (auto copied = copy_tree(join_path(base, "app"), staging); !copied)
            return tl::unexpected(setup_error_from_io("copying the installed package", copied.error()));
        // The --uninstall run is the copy's, so the installed app folder is left as it was until
        // the swap.
        if (auto removed = run_package_uninstall(state, sync_cli_script(staging)); !removed) return removed;
        return swap_in_staging(base);
    }();
    // A copy cut short by a full disk would otherwise hold on to the very
    // space the user is asked to free.
    if (!replaced) remove_tree_quietly(staging);
    return replaced;
}

SetupResult<void> finish_package_update(SetupResult<std::string> staged, EngineState& state) {
    if (!staged) return tl::unexpected(std::move(staged.error()));
    // Checked before anything is stopped, so a busy agent keeps the running package untouched; the
    // staged folder is left for the caller.
    if (agent_busy(state.child))
        return tl::unexpected(setup_error(
            sentence::setup_generic, "an agent started meanwhile; the newer Velmora Sync waits for the next check"));
    // Taken before stop_app, which may clear the child.
    const bool was_running = state.child.has_value();
    stop_app(state);
    auto swapped = swap_in_staging(state.base.path);
    if (swapped) {
        // The new version is saved to settings only after a successful swap.
        state.settings.sync_version = *staged;
        save_settings(state.settings, state.base.path);
        log_app(fmt::format("Velmora Sync {} installed in {}", *staged, path_text(join_path(state.base.path, "app"))));
    }
    // Restarted whether or not the swap worked, so a failed swap still leaves the earlier package
    // running.
    if (was_running) start_app(state);
    return swapped;
}

}  // namespace velmora
