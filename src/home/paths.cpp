#include "home/paths.h"

#include <unistd.h>

#include <cerrno>

#include "build_config.h"

namespace velmora {

BaseDir resolve_base_dir(const std::optional<std::string>& base_dir_option) {
    std::optional<std::string> candidate = base_dir_option ? base_dir_option : env_nonempty("VELMORA_SYNC_HOME");
    const fs::path default_dir = join_path(home_dir(), ".velmora");
    if (!candidate) return BaseDir{default_dir, true};

    std::string text = *candidate;
    if (text.starts_with("~/")) text = join_path(home_dir(), std::string_view(text).substr(2)).native();

    fs::path path;
    if (!text.empty() && text.front() == '/') {
        path = fs::path(text);
    } else {
        // getcwd rather than fs::current_path: an unreadable working folder
        // must leave the text relative instead of throwing.
        std::string cwd(4096, '\0');
        while (::getcwd(cwd.data(), cwd.size()) == nullptr && errno == ERANGE) cwd.resize(cwd.size() * 2);
        if (cwd[0] == '/') {
            cwd.resize(cwd.find('\0'));
            path = join_path(cwd, text);
        } else {
            path = fs::path(text);
        }
    }
    const bool is_default = same_path(path, default_dir);
    return BaseDir{std::move(path), is_default};
}

fs::path node_dir(const fs::path& base) {
    return join_path(join_path(base, "runtime"),
                     "node-" + std::string(build::node_version) + "-linux-" + std::string(build::arch));
}
fs::path node_binary(const fs::path& base) { return join_path(node_dir(base), "bin/node"); }
fs::path update_dir(const fs::path& base) { return join_path(join_path(base, "runtime"), "update"); }
fs::path dist_entry(const fs::path& package_dir) {
    return join_path(join_path(package_dir, "node_modules/velmora-sync"), "dist/bin.mjs");
}
fs::path installed_dist_entry(const fs::path& base) { return dist_entry(join_path(base, "app")); }
fs::path sync_cli_script(const fs::path& package_dir) {
    return join_path(join_path(package_dir, "node_modules/velmora-sync"), "bin/velmora-sync.mjs");
}

namespace {
std::string address_or(const char* variable, std::string builtin) {
    if (auto value = env_nonempty(variable)) return *value;
    return builtin;
}
}  // namespace

std::string hosted_app_url() { return address_or("VELMORA_HOSTED_APP_URL", std::string(build::hosted_app_url)); }
std::string sync_package_url() {
    return address_or("VELMORA_SYNC_PACKAGE_URL", std::string(build::package_host_url) + "/sync.tgz");
}
std::string node_dist_url() { return address_or("VELMORA_NODE_DIST_URL", std::string(build::node_dist_url)); }
std::string download_page_url() {
    return address_or("VELMORA_DOWNLOAD_PAGE_URL", std::string(build::web_site_url) + "/download");
}

std::vector<std::string> manifest_urls(const std::optional<std::string>& override_url, std::string_view path) {
    if (override_url) return {*override_url};
    return {std::string(build::web_site_url) + std::string(path),
            std::string(build::package_host_url) + std::string(path)};
}

}  // namespace velmora
