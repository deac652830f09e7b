/*
 * Builds a PATH text from the user's login shell, this process's PATH and fixed user and system
 * folders, and looks a program up along such a text. The shell is asked to print $PATH between two
 * markers, so that whatever its start-up files print around it can be cut away; a shell that
 * fails, times out or prints no marker adds nothing to the result.
 */
#include "procs/search_path.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <unordered_set>
#include <vector>

#include "home/paths.h"
#include "procs/capture.h"
#include "util/utf8.h"

namespace velmora {

namespace {

constexpr std::string_view path_marker = "__VELMORA_PATH__";
constexpr auto login_shell_limit = std::chrono::seconds(8);

// The PATH between the markers; start-up files may print anything around it.
std::optional<std::string> between_markers(std::string_view output) {
    const size_t first = output.find(path_marker);
    if (first == std::string_view::npos) return std::nullopt;
    std::string_view rest = output.substr(first + path_marker.size());
    // With no closing marker, npos keeps everything after the first one; for example "hello
    // __VELMORA_PATH__/usr/bin__VELMORA_PATH__" gives "/usr/bin".
    rest = rest.substr(0, rest.find(path_marker));
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
}

std::optional<std::string> probe_login_shell() {
    const char* shell_env = std::getenv("SHELL");
    std::string shell = "/bin/bash";
    // A SHELL that is unset, empty or not valid UTF-8 falls back to /bin/bash.
    if (shell_env != nullptr && *shell_env != '\0' && is_valid_utf8(shell_env)) shell = shell_env;

    Command command;
    command.program = shell;
    // Interactive and login together, so the shell reads both its profile and its rc files before
    // printing.
    command.args = {"-ilc", "printf '" + std::string(path_marker) + "%s" + std::string(path_marker) + "' \"$PATH\""};
    auto output = run_capture(std::move(command), login_shell_limit);
    if (!output) return std::nullopt;
    return between_markers(*output);
}

// Keeps every field, empty ones included: "a::b" gives "a", "", "b", and "" gives one empty entry,
// which callers skip.
void split_into(std::string_view text, std::vector<std::string>& out) {
    while (true) {
        const size_t colon = text.find(':');
        out.emplace_back(text.substr(0, colon));
        if (colon == std::string_view::npos) return;
        text.remove_prefix(colon + 1);
    }
}

}  // namespace

std::string login_shell_path() {
    std::vector<std::string> candidates;
    if (auto login = probe_login_shell()) split_into(*login, candidates);

    const char* own = std::getenv("PATH");
    if (own != nullptr && is_valid_utf8(own)) split_into(own, candidates);

    // Where per-user installers and the system put programs, for a shell
    // whose start-up files do not name them.
    const std::filesystem::path home = home_dir();
    for (std::string_view folder : {".local/bin", ".npm-global/bin", ".bun/bin", ".cargo/bin", ".volta/bin"})
        candidates.push_back(path_text(join_path(home, folder)));
    for (const char* folder : {"/usr/local/bin", "/usr/bin", "/bin"}) candidates.emplace_back(folder);

    // Exact texts, without normalising: the first occurrence keeps its place.
    std::unordered_set<std::string> seen;
    std::string joined;
    for (std::string& candidate : candidates) {
        // Skipping empty entries keeps an empty field from turning into the working folder.
        if (candidate.empty() || !seen.insert(candidate).second) continue;
        if (!joined.empty()) joined.push_back(':');
        joined += candidate;
    }
    return joined;
}

std::optional<std::filesystem::path> find_in_path(std::string_view path_text, std::string_view name) {
    std::vector<std::string> folders;
    split_into(path_text, folders);
    for (const std::string& folder : folders) {
        if (folder.empty()) continue;
        std::filesystem::path candidate = join_path(folder, name);
        struct stat st {};
        // Any of the three execute bits counts, whoever may actually run the file.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return candidate;
    }
    return std::nullopt;
}

}  // namespace velmora
