// Keeping the program (its AppImage, from linux.json) and the sync package
// (from sync.json) current. Engine thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct EngineState;

// A downloaded and verified AppImage waiting to be installed.
struct ReadyUpdate {
    std::string version;
    std::filesystem::path path;
    std::string sha256;  // lower case
};

struct ReleaseVersion {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string build;  // ASCII digits, empty when absent
};

// Each piece between full stops as the number its leading digits form (0 when none or too large).
std::vector<std::uint64_t> parse_dotted_version(std::string_view text);
// -1, 0 or 1; a missing position counts as 0.
int compare_dotted(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b);
// Whether linux.json's version and build are newer than this program's.
bool app_version_newer(std::string_view version, std::string_view build);

// "major.minor.patch" with an optional "+digits" build; none otherwise.
[[nodiscard]] std::optional<ReleaseVersion> parse_release_version(const std::optional<std::string>& text);
bool release_newer(const ReleaseVersion& a, const ReleaseVersion& b);

std::string dashes_for_unsafe_chars(std::string_view text);
// The arguments to pass on to a restarted copy: all but --after-update and --autostart.
std::vector<std::string> kept_args(std::span<const std::string> args);
bool path_is_writable(const std::optional<std::filesystem::path>& path);

void check_for_updates(EngineState& state, bool manual);
// Puts the ready AppImage in place and starts it; on success ends this process.
void install_app_update(EngineState& state);

}  // namespace velmora
