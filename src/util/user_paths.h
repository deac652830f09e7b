// Path texts and the user's own folders: joining without normalising, the
// path's bytes as text, the environment-override rule and the home, config
// and data folders. Pure computations on texts and the environment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

namespace fs = std::filesystem;

// Joins without normalising: a `tail` starting with "/" replaces `head`.
fs::path join_path(const fs::path& head, std::string_view tail);

// The variable trimmed of Unicode white space; none when unset, not valid
// UTF-8, or empty after trimming. Read at every call.
std::optional<std::string> env_nonempty(const char* name);

fs::path home_dir();
fs::path config_dir();
fs::path data_dir();

// Equal texts after removing trailing "/" (invalid UTF-8 compared as U+FFFD).
bool same_path(const fs::path& a, const fs::path& b);

// The path's bytes as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const fs::path& p);

}  // namespace velmora
