// The base folder, the built-in service addresses and the fixed paths inside
// the base folder. Pure computations on texts: nothing here touches the file
// system.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/user_paths.h"

namespace velmora {

namespace fs = std::filesystem;

struct BaseDir {
    fs::path path;            // absolute unless the working folder was unreadable
    bool is_default = false;  // same_path(path, ~/.velmora)
};

// `base_dir_option` is the --base-dir value when the option was given.
BaseDir resolve_base_dir(const std::optional<std::string>& base_dir_option);

fs::path node_dir(const fs::path& base);
fs::path node_binary(const fs::path& base);
fs::path update_dir(const fs::path& base);
fs::path dist_entry(const fs::path& package_dir);
fs::path installed_dist_entry(const fs::path& base);
fs::path sync_cli_script(const fs::path& package_dir);

std::string hosted_app_url();
std::string sync_package_url();
std::string node_dist_url();
std::string download_page_url();
// Candidates in the order to try: the override alone, or web site then package host.
std::vector<std::string> manifest_urls(const std::optional<std::string>& override_url, std::string_view path);

}  // namespace velmora
