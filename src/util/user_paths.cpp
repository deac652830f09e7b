/*
 * Works out the user's home, config and data folders from the environment and turns paths into
 * text for display and comparison. Each call reads the environment again through env_nonempty,
 * which accepts only valid UTF-8 and trims white space. The fallback folders are built by
 * join_path, which joins bytes without normalising them.
 */
#include "util/user_paths.h"

#include <cstdlib>

#include "util/utf8.h"

namespace velmora {

fs::path join_path(const fs::path& head, std::string_view tail) {
    if (!tail.empty() && tail.front() == '/') return fs::path(std::string(tail));
    std::string out = head.native();
    // A separator is added only when head lacks one, so "/home/u/" and ".config" give
    // "/home/u/.config". An empty head stays empty, which leaves the bare relative tail.
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(tail);
    return fs::path(std::move(out));
}

std::optional<std::string> env_nonempty(const char* name) {
    const char* raw = std::getenv(name);
    if (raw == nullptr) return std::nullopt;
    std::string_view value(raw);
    // Validity is checked before trimming because the trimmer decodes code points and needs valid
    // UTF-8.
    if (!is_valid_utf8(value)) return std::nullopt;
    value = trim_unicode_space(value);
    if (value.empty()) return std::nullopt;
    return std::string(value);
}

fs::path home_dir() {
    if (auto home = env_nonempty("HOME")) return fs::path(*home);
    // With HOME unset or blank, the fallbacks become "/.config" and "/.local/share".
    return fs::path("/");
}

fs::path config_dir() {
    if (auto dir = env_nonempty("XDG_CONFIG_HOME")) return fs::path(*dir);
    return join_path(home_dir(), ".config");
}

fs::path data_dir() {
    if (auto dir = env_nonempty("XDG_DATA_HOME")) return fs::path(*dir);
    return join_path(home_dir(), ".local/share");
}

std::string path_text(const fs::path& p) { return utf8_lossy(p.native()); }

bool same_path(const fs::path& a, const fs::path& b) {
    auto stripped = [](const fs::path& p) {
        std::string text = path_text(p);
        while (!text.empty() && text.back() == '/') text.pop_back();
        return text;
    };
    return stripped(a) == stripped(b);
}

}  // namespace velmora
