#include "home/desktop_paths.h"

#include <sys/stat.h>

#include <cstdlib>
#include <vector>

#include "util/utf8.h"

namespace velmora {

fs::path app_data_dir() { return join_path(data_dir(), "velmora-sync"); }
fs::path installed_appimage_path() { return join_path(app_data_dir(), "velmora-sync.AppImage"); }
fs::path app_menu_entry_path() { return join_path(join_path(data_dir(), "applications"), app_menu_entry_name); }
fs::path icon_theme_dir() { return join_path(data_dir(), "icons/hicolor"); }
fs::path autostart_entry_path() { return join_path(join_path(config_dir(), "autostart"), autostart_entry_name); }
fs::path service_unit_path() { return join_path(join_path(config_dir(), "systemd/user"), service_unit_name); }

bool is_installed_appimage(const fs::path& appimage) {
    const fs::path installed = installed_appimage_path();
    if (same_path(appimage, installed)) return true;
    struct stat a {};
    struct stat b {};
    return ::stat(appimage.c_str(), &a) == 0 && ::stat(installed.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

std::optional<fs::path> running_installed_appimage() {
    const char* appimage = std::getenv("APPIMAGE");
    if (appimage == nullptr || !is_installed_appimage(appimage)) return std::nullopt;
    return fs::path(appimage);
}

std::string login_item_slug(std::string_view folder_name) {
    const std::string text = utf8_lossy(folder_name);
    std::string slug;
    auto other = [&] {
        if (slug.empty() || slug.back() != '-') slug.push_back('-');
    };
    for (size_t pos = 0; pos < text.size();) {
        const char32_t cp = next_code_point(text, pos);
        // Only these lower-case into ASCII letters: A-Z, the Kelvin sign (to
        // "k") and the capital I with dot above (to "i" and a combining dot).
        if (cp == U'\u212A') {
            slug.push_back('k');
        } else if (cp == U'\u0130') {
            slug.push_back('i');
            other();
        } else if (cp < 0x80 && ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9'))) {
            slug.push_back(static_cast<char>(cp));
        } else if (cp >= 'A' && cp <= 'Z') {
            slug.push_back(static_cast<char>(cp - 'A' + 'a'));
        } else {
            other();
        }
    }
    const size_t first = slug.find_first_not_of('-');
    if (first == std::string::npos) return "custom";
    const size_t last = slug.find_last_not_of('-');
    return slug.substr(first, last - first + 1);
}

std::string login_item_name(const BaseDir& base) {
    if (base.is_default) return "velmora-sync";
    std::string_view text = base.path.native();
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    const size_t slash = text.rfind('/');
    if (slash != std::string_view::npos) text.remove_prefix(slash + 1);
    return "velmora-sync-" + login_item_slug(text);
}

bool older_setup_present(const BaseDir& base) {
    const std::string name = login_item_name(base);
    const std::string unit = name + ".service";
    const std::string entry = name + ".desktop";
    std::vector<fs::path> candidates;
    // A base folder whose name slugs to "cli" or "app" would otherwise find
    // this program's own files and replace itself at every setup.
    if (unit != service_unit_name) candidates.push_back(join_path(join_path(config_dir(), "systemd/user"), unit));
    if (entry != autostart_entry_name) candidates.push_back(join_path(join_path(config_dir(), "autostart"), entry));
    candidates.push_back(join_path(base.path, "sync-service.pid"));
    candidates.push_back(join_path(base.path, "sync-service.json"));
    for (const fs::path& candidate : candidates) {
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0) return true;
    }
    return false;
}

}  // namespace velmora
