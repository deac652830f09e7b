#include "main/self_install.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "home/desktop_paths.h"
#include "log/log.h"
#include "main/commands.h"
#include "main/desktop.h"
#include "main/desktop_files.h"
#include "procs/spawn.h"
#include "util/file_io.h"

namespace velmora {

namespace {

[[nodiscard]] Result<void> close_checked(UniqueFd fd, const fs::path& path) {
    if (::close(fd.release()) != 0) return fail_errno("close " + path_text(path), errno);
    return {};
}

[[nodiscard]] Result<void> create_folder(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail_errno("create " + path_text(dir), ec.value());
    return {};
}

// Copies the AppImage to the installed path through its ".AppImage.new"
// sibling, made executable and flushed before the rename, so that a crash
// never leaves a half-written installed copy.
[[nodiscard]] Result<void> install_copy(const fs::path& appimage, const fs::path& installed) {
    if (auto made = create_folder(app_data_dir()); !made) return made;
    fs::path fresh = installed;
    fresh.replace_extension("AppImage.new");
    auto out = copy_contents(appimage, fresh);
    if (!out) return tl::unexpected(out.error());
    if (::fchmod(out->get(), 0755) != 0) return fail_errno("chmod " + path_text(fresh), errno);
    if (::fsync(out->get()) != 0) return fail_errno("fsync " + path_text(fresh), errno);
    if (auto closed = close_checked(std::move(*out), fresh); !closed) return closed;
    if (::rename(fresh.c_str(), installed.c_str()) != 0)
        return fail_errno("rename " + path_text(fresh) + " to " + path_text(installed), errno);
    return {};
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Copies every entry of one size folder of the AppImage's theme; a folder
// that cannot be listed holds nothing to copy.
[[nodiscard]] Result<void> copy_icon_folder(const fs::path& from, const fs::path& to) {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(from.c_str()));
    if (!dir) return {};
    // readdir reports a failure like the end of the folder: the listing stops there.
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (auto made = create_folder(to); !made) return made;
        const fs::path target = join_path(to, name);
        auto out = copy_contents(join_path(from, name), target);
        if (!out) return tl::unexpected(out.error());
        if (auto closed = close_checked(std::move(*out), target); !closed) return closed;
    }
    return {};
}

void log_menu_error(const Error& error) {
    log_app(fmt::format("Could not add Velmora Sync to the app menu: {}", error.message));
}

}  // namespace

Result<void> add_to_app_menu() {
    if (const char* appdir = std::getenv("APPDIR")) {
        const fs::path from_theme = join_path(appdir, "usr/share/icons/hicolor");
        const fs::path to_theme = icon_theme_dir();
        for (std::string_view size : icon_size_folders) {
            auto copied = copy_icon_folder(join_path(join_path(from_theme, size), "apps"),
                                           join_path(join_path(to_theme, size), "apps"));
            if (!copied) return copied;
        }
    }
    return app_menu_entry_text(path_text(installed_appimage_path())).and_then([](const std::string& text) {
        return write_if_changed(app_menu_entry_path(), text);
    });
}

std::optional<int> self_install(const BaseDir& base, UniqueFd& instance_lock, std::span<const std::string> args) {
    const char* appimage = std::getenv("APPIMAGE");
    if (!base.is_default || appimage == nullptr) return std::nullopt;

    if (is_installed_appimage(appimage)) {
        if (auto added = add_to_app_menu(); !added) log_menu_error(added.error());
        return std::nullopt;
    }

    const fs::path installed = installed_appimage_path();
    // Without the whole desktop step the installed copy would be unreachable
    // from the app menu, so only a complete install hands over.
    if (auto done = install_copy(appimage, installed).and_then(add_to_app_menu); !done) {
        log_menu_error(done.error());
        return std::nullopt;
    }

    log_app(fmt::format("Installed the AppImage at {}; starting it from there", path_text(installed)));
    instance_lock.reset();
    Command command;
    command.program = installed.native();
    command.args.assign(args.begin(), args.end());
    command.env = environment_without_appimage_vars();
    // Not waited for: this process ends right away and the copy runs on.
    // Without a reaper it is killed again, and the start counts as failed.
    auto started = spawn(command).and_then([](Child child) { return reap_child(std::move(child)); });
    if (!started) {
        const Error& error = started.error();
        log_app(fmt::format("Could not start {}: {}", path_text(installed),
                            error.code != 0 ? std::string(std::strerror(error.code)) : error.message));
        return exit_failed;
    }
    return exit_ok;
}

}  // namespace velmora
