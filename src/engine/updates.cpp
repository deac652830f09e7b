/*
 * Checks for a newer app, and then for a newer sync package, each from a manifest that must carry
 * the release signature. check_for_updates sorts check_app's outcome into a published update
 * state, remembers a ready download in state.ready_update and may start install_app_update
 * automatically, once per version. install_app_update replaces the running AppImage through a
 * flushed sibling copy and a rename, starts the new copy with --after-update and ends this
 * process. The version helpers compare the manifest version and build with the built-in ones, and
 * parse the package's three-part release version with its build number.
 */
#include "engine/updates.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "build_config.h"
#include "engine/agent_scan.h"
#include "engine/app_process.h"
#include "engine/engine.h"
#include "engine/publish.h"
#include "engine/setup.h"
#include "engine/sync_package.h"
#include "home/desktop_paths.h"
#include "log/log.h"
#include "net/digest.h"
#include "net/download.h"
#include "net/http.h"
#include "net/verify.h"
#include "procs/spawn.h"
#include "util/ascii.h"
#include "util/file_io.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

namespace velmora {

namespace {

struct UpToDate {};
struct Manual {
    std::string version;
};
struct Failed {
    std::string detail;
};
using AppUpdateOutcome = std::variant<UpToDate, ReadyUpdate, Manual, Failed>;

// Holds at most the downloaded AppImage; removed whenever nothing newer is offered or a fresh
// download starts.
void remove_update_folder(const EngineState& state) { remove_tree_quietly(update_dir(state.base.path)); }

AppUpdateOutcome check_app(EngineState& state) {
    // The environment variable, when set and not empty, takes the place of the default manifest
    // addresses.
    const auto candidates = manifest_urls(env_nonempty("VELMORA_APP_MANIFEST_URL"), "/downloads/linux.json");
    auto manifest = fetch_manifest("checking for a new version of the app", candidates);
    if (!manifest) return Failed{manifest.error().detail};
    const std::string version = text_field(*manifest, "version");
    // Nothing in an unsigned manifest is acted on, not even "nothing newer".
    if (!verify_release_signature("linux", *manifest))
        return Failed{
            fmt::format("linux.json offers {} but is not signed with Velmora's release key; not installed", version)};
    // The manifest's version is compared with this build's version, then its build with this
    // build's number.
    if (!app_version_newer(version, text_field(*manifest, "build"))) {
        remove_update_folder(state);
        return UpToDate{};
    }
    const auto installed = running_installed_appimage();
    // Not started from an installed AppImage: the user is only told a version is out.
    if (!installed) {
        log_app(fmt::format("Velmora Sync for Linux {} is out; this copy is updated by its package manager", version));
        return Manual{version};
    }
    const std::string url = text_field(*manifest, "url");
    const std::string sha256 = ascii_lower(text_field(*manifest, "sha256"));
    if (!url_allowed(url) || !is_sha256_hex(sha256))
        return Failed{fmt::format("linux.json names no usable download ({})", url)};
    // A folder the update cannot be written into also leaves the update to the user.
    if (!path_is_writable(installed->parent_path())) return Manual{version};
    const fs::path destination =
        join_path(update_dir(state.base.path), "velmora-sync-" + dashes_for_unsafe_chars(version) + ".AppImage");
    std::error_code ec;
    // A download kept from an earlier check is reused when its digest still matches, so a restart
    // does not fetch it again.
    if (fs::exists(destination, ec) && file_sha256_matches(destination, sha256))
        return ReadyUpdate{version, destination, sha256};
    // Clears any stale or partial file first, so the update folder holds only this version.
    remove_update_folder(state);
    log_app(fmt::format("Downloading Velmora Sync for Linux {}", version));
    if (auto got = download_app_update(url, destination, state.shared->quitting); !got)
        return Failed{got.error().detail};
    if (!file_sha256_matches(destination, sha256)) {
        fs::remove(destination, ec);
        return Failed{"the new version of the app did not match its checksum"};
    }
    // Its first four bytes only: the ELF magic number.
    const auto head = read_file(destination, 3);
    if (!head || *head != std::string_view("\x7F"
                                           "ELF",
                                           4)) {
        fs::remove(destination, ec);
        return Failed{"the new version of the app is not a Linux program"};
    }
    log_app(fmt::format("Velmora Sync for Linux {} is downloaded and checked", version));
    return ReadyUpdate{version, destination, sha256};
}

void publish_update(EngineState& state, UpdateState update, std::optional<std::optional<std::string>> version) {
    state.shared->publish([&](View& v) {
        v.update = update;
        if (version) v.update_version = *version;
    });
}

// True when the automatic install ran (and failed: a success never returns).
bool maybe_install_automatically(EngineState& state, const ReadyUpdate& ready) {
    const View view = state.shared->snapshot().view;
    // Only a settled phase allows an automatic restart, so a setup, approval or disconnect in
    // progress is never interrupted.
    const bool settled = view.phase == Phase::Connected || view.phase == Phase::Reconnecting ||
                         view.phase == Phase::NotConnected || view.phase == Phase::Stopped;
    if (view.busy || !settled || state.settings.update_attempted == ready.version || agent_busy(state.child))
        return false;
    // Saved before installing, so an install that fails for this version is not retried on every
    // later check.
    state.settings.update_attempted = ready.version;
    save_settings(state.settings, state.base.path);
    install_app_update(state);
    return true;
}

void check_package(EngineState& state) {
    const View view = state.shared->snapshot().view;
    // The package is not touched while the app is busy, not ready, or in the middle of setup,
    // approval or disconnecting.
    if (view.busy || !app_ready(state) || view.phase == Phase::SettingUp || view.phase == Phase::Approving ||
        view.phase == Phase::Disconnecting)
        return;
    const auto candidates = manifest_urls(env_nonempty("VELMORA_SYNC_MANIFEST_URL"), "/sync.json");
    auto manifest = fetch_manifest("checking for a newer Velmora Sync", candidates);
    if (!manifest) return;
    auto version_it = manifest->find("version");
    const std::optional<std::string> offered_text = version_it != manifest->end() && version_it->is_string()
                                                        ? std::optional(version_it->get<std::string>())
                                                        : std::nullopt;
    const auto offered = parse_release_version(offered_text);
    // A manifest without a three-part version is ignored without a log line.
    if (!offered) return;
    const auto installed = parse_release_version(state.settings.sync_version);
    // An installed version that does not parse counts as older, so the offered package installs.
    if (installed && !release_newer(*offered, *installed)) return;
    if (agent_busy(state.child)) {
        log_app(fmt::format("Velmora Sync {} installs once no agent is running", *offered_text));
        return;
    }
    log_app(
        fmt::format("Updating Velmora Sync from {} to {}", state.settings.sync_version.value_or("?"), *offered_text));
    // Busy for the whole install and swap; end_busy runs on every path afterwards.
    set_busy(*state.shared, true);
    auto result = finish_package_update(install_sync_package(state, *manifest, true), state);
    end_busy(state);
    if (!result) {
        log_app("Velmora Sync update did not finish; the installed one keeps running: " + result.error().detail);
        // Removes staging that a successful install left behind when the swap was refused or
        // failed.
        remove_tree_quietly(join_path(state.base.path, "app-staging"));
    }
}

[[nodiscard]] Result<void> copy_flushed(const fs::path& from, const fs::path& to) {
    auto out = copy_contents(from, to);
    if (!out) return tl::unexpected(out.error());
    // On disk before it replaces the installed copy.
    if (::fsync(out->get()) != 0) return fail_errno("flush " + path_text(to), errno);
    return {};
}

}  // namespace

std::vector<std::uint64_t> parse_dotted_version(std::string_view text) {
    std::vector<std::uint64_t> out;
    size_t start = 0;
    for (;;) {
        const size_t dot = text.find('.', start);
        // Example: "1.2rc.x" gives [1, 2, 0]: each piece keeps only its leading digits, and a
        // piece with none is 0.
        const std::string_view piece = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
        size_t digits = 0;
        while (digits < piece.size() && piece[digits] >= '0' && piece[digits] <= '9') ++digits;
        std::uint64_t value = 0;
        if (digits > 0) {
            const auto [end, ec] = std::from_chars(piece.data(), piece.data() + digits, value);
            // A number too large for 64 bits also becomes 0.
            if (ec != std::errc()) value = 0;
        }
        out.push_back(value);
        if (dot == std::string_view::npos) return out;
        start = dot + 1;
    }
}

int compare_dotted(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
    for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        // Missing parts count as 0, so [1, 2] equals [1, 2, 0].
        const std::uint64_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

bool app_version_newer(std::string_view version, std::string_view build) {
    const int by_version = compare_dotted(parse_dotted_version(version), parse_dotted_version(build::version));
    return by_version > 0 || (by_version == 0 && compare_dotted(parse_dotted_version(build),
                                                                parse_dotted_version(build::build_number)) > 0);
}

std::optional<ReleaseVersion> parse_release_version(const std::optional<std::string>& text) {
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    // Unicode white space around the version is ignored.
    const std::string_view trimmed = trim_unicode_space(*text);
    const size_t plus = trimmed.find('+');
    const std::string_view core = trimmed.substr(0, plus);
    const std::string_view build = plus == std::string_view::npos ? std::string_view() : trimmed.substr(plus + 1);
    // The part after '+' must be digits only; an empty build is allowed.
    for (char c : build)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t parts[3];
    size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        const size_t dot = core.find('.', start);
        if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
        const std::string_view piece = core.substr(start, i < 2 ? dot - start : core.npos);
        if (piece.empty()) return std::nullopt;
        const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), parts[i]);
        // end must reach the end of the piece, so "1a" fails; a sign in front is refused as well.
        if (ec != std::errc() || end != piece.data() + piece.size() || piece.front() == '+' || piece.front() == '-')
            return std::nullopt;
        start = dot + 1;
    }
    // Example: "1.2.3+45" gives 1, 2, 3 and build "45".
    return ReleaseVersion{parts[0], parts[1], parts[2], std::string(build)};
}

bool release_newer(const ReleaseVersion& a, const ReleaseVersion& b) {
    if (std::tie(a.major, a.minor, a.patch) != std::tie(b.major, b.minor, b.patch))
        return std::tie(a.major, a.minor, a.patch) > std::tie(b.major, b.minor, b.patch);
    // Builds are digit strings, so the longer one is larger: "10" beats "9", and any build beats
    // none. Leading zeros are not stripped.
    if (a.build.size() != b.build.size()) return a.build.size() > b.build.size();
    return a.build > b.build;
}

std::string dashes_for_unsafe_chars(std::string_view text) {
    std::string out;
    for (size_t pos = 0; pos < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[pos]);
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.';
        out += safe ? static_cast<char>(c) : '-';
        // Example: "1.0 β" becomes "1.0--": the space is one hyphen and the two-byte β is another.
        if (c < 0x80) {
            ++pos;
        } else {
            // One hyphen per character, not per byte.
            next_code_point(text, pos);
        }
    }
    return out;
}

std::vector<std::string> kept_args(std::span<const std::string> args) {
    std::vector<std::string> kept;
    for (const auto& arg : args)
        if (arg != "--after-update" && arg != "--autostart") kept.push_back(arg);
    return kept;
}

// An absent path counts as not writable.
bool path_is_writable(const std::optional<fs::path>& path) { return path && ::access(path->c_str(), W_OK) == 0; }

void check_for_updates(EngineState& state, bool manual) {
    if (state.shared->quitting.load()) return;
    // Only a check the user asked for shows "checking" and a failure; an automatic check that
    // fails is only logged.
    if (manual) publish_update(state, UpdateState::Checking, std::nullopt);
    AppUpdateOutcome outcome = check_app(state);
    if (auto* failed = std::get_if<Failed>(&outcome)) {
        log_app("App update check: " + failed->detail);
        if (manual) publish_update(state, UpdateState::Failed, std::nullopt);
    } else if (std::holds_alternative<UpToDate>(outcome)) {
        // Nothing newer: a remembered download no longer applies.
        state.ready_update.reset();
        publish_update(state, UpdateState::UpToDate, std::optional<std::string>());
    } else if (auto* manual_version = std::get_if<Manual>(&outcome)) {
        publish_update(state, UpdateState::Manual, std::optional<std::string>(manual_version->version));
    } else {
        const ReadyUpdate ready = std::get<ReadyUpdate>(outcome);
        state.ready_update = ready;
        publish_update(state, UpdateState::Ready, std::optional<std::string>(ready.version));
        // An automatic install that returns has failed and has already published that; the package
        // check is skipped in that case.
        if (maybe_install_automatically(state, ready)) return;
    }
    // Runs after every other outcome, the app check's failure included.
    check_package(state);
}

void install_app_update(EngineState& state) {
    if (!state.ready_update) return;
    const ReadyUpdate ready = *state.ready_update;
    log_app(fmt::format("Restarting to install Velmora Sync for Linux {}", ready.version));
    // Taken before stop_app so the failed path below can restart what was running.
    const bool had_child = state.child.has_value();
    stop_app(state);

    auto failed = [&](const std::string& reason) {
        log_app("Could not install the new version: " + reason);
        state.ready_update.reset();
        publish_update(state, UpdateState::Failed, std::nullopt);
        if (had_child) start_app(state);
    };
    const auto installed = running_installed_appimage();
    if (!installed) return failed("not running from the installed AppImage");
    std::error_code ec;
    // Checked again because the file may have changed on disk since it was downloaded.
    if (!file_sha256_matches(ready.path, ready.sha256)) {
        fs::remove(ready.path, ec);
        return failed("the downloaded update no longer matches what was published");
    }
    fs::path fresh = *installed;
    // Example: "…/Velmora.AppImage" becomes "…/Velmora.AppImage.new", beside the installed file,
    // so the rename stays in one folder.
    fresh.replace_extension("AppImage.new");
    if (auto copied = copy_flushed(ready.path, fresh); !copied) return failed(copied.error().message);
    if (::chmod(fresh.c_str(), 0755) != 0)
        return failed(fmt::format("chmod {}: {}", path_text(fresh), std::strerror(errno)));
    // rename puts the new file in place in one step: the path always names either the old or the
    // new complete program.
    if (::rename(fresh.c_str(), installed->c_str()) != 0)
        return failed(fmt::format("rename {}: {}", path_text(fresh), std::strerror(errno)));
    fs::remove(ready.path, ec);
    log_app(fmt::format("Installed Velmora Sync for Linux {}; starting it", ready.version));

    Command command;
    command.program = installed->native();
    command.args = kept_args(state.launch_args);
    command.args.emplace_back("--after-update");
    // Started without the AppImage runtime's variables, in a new session of its own.
    command.env = environment_without_appimage_vars();
    command.group = ProcessGroup::new_session;
    auto child = spawn(command);
    if (!child) return failed("could not start the new version: " + child.error().message);
    // Not waited for: the new copy waits for our lock and runs on. Handed to
    // a reaper, so that it is never killed as an unwaited child should the
    // exit below return. Without a reaper the new copy has been ended, so
    // this one must stay.
    if (auto handed = reap_child(std::move(*child)); !handed)
        return failed("could not start the new version: " + handed.error().message);
    // We leave at once without the quit sequence (the sync application is
    // already stopped).
    state.shared->quitting.store(true);
    state.exit_process(0);
}

}  // namespace velmora
