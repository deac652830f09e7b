#include "main/desktop.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "log/log.h"
#include "main/desktop_files.h"
#include "procs/spawn.h"
#include "util/file_io.h"
#include "util/std_output.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

namespace velmora {

namespace {

// The error as a user reads it after a path already named: the system's text
// when there is one.
std::string reason_text(const Error& error) {
    return error.code != 0 ? std::string(std::strerror(error.code)) : error.message;
}

// Creates or truncates `path` (mode 0666 before the umask) and writes `text`;
// with `flush`, the bytes reach the disk before this returns.
[[nodiscard]] Result<void> write_file(const fs::path& path, std::string_view text, bool flush) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return fail_errno("open " + path_text(path), errno);
    if (!write_all(fd.get(), text)) return fail_errno("write " + path_text(path), errno);
    if (flush && ::fsync(fd.get()) != 0) return fail_errno("fsync " + path_text(path), errno);
    if (::close(fd.release()) != 0) return fail_errno("close " + path_text(path), errno);
    return {};
}

[[nodiscard]] Result<void> create_folder_of(const fs::path& path) {
    const fs::path dir = path.parent_path();
    if (dir.empty()) return {};
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail_errno("create " + path_text(dir), ec.value());
    return {};
}

// What the autostart entry and the unit start: the AppImage when running
// from one (the executable inside its mount vanishes when it exits), else
// this executable.
std::string program_path_text() {
    if (const char* appimage = std::getenv("APPIMAGE")) return utf8_lossy(appimage);
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return "velmora-sync";
    return path_text(exe);
}

// Runs systemctl with the process's own streams and environment and waits;
// true when it started and exited with status 0.
[[nodiscard]] bool run_systemctl(std::vector<std::string> args) {
    Command command;
    command.program = "systemctl";
    command.args = std::move(args);
    auto child = spawn(command);
    return child && child->wait().code == 0;
}

int enable_service(const BaseDir& base) {
    const fs::path unit = service_unit_path();
    // Written in place: systemd reads it only at the daemon-reload below.
    auto written = service_unit_text(program_path_text(), base).and_then([&](const std::string& text) {
        return create_folder_of(unit).and_then([&] { return write_file(unit, text, false); });
    });
    if (!written) {
        write_stderr(fmt::format("Could not write {}: {}\n", path_text(unit), reason_text(written.error())));
        return exit_failed;
    }
    if (!run_systemctl({"--user", "daemon-reload"}) ||
        !run_systemctl({"--user", "enable", "--now", std::string(service_unit_name)})) {
        write_stderr(
            fmt::format("systemd did not start {}. Is a systemd user session running here?\n", service_unit_name));
        return exit_failed;
    }
    write_stdout(
        fmt::format("Velmora Sync now runs in the background and starts when you log in ({}).\n", path_text(unit)));
    write_stdout("To keep it running after you log out, run: loginctl enable-linger\n");
    return exit_ok;
}

int disable_service() {
    const fs::path unit = service_unit_path();
    // Outcomes ignored: with no user session or no unit there is nothing to stop.
    (void)run_systemctl({"--user", "disable", "--now", std::string(service_unit_name)});
    if (::unlink(unit.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
        // A unit left in place would start the agent again at the next log-in.
        write_stderr(fmt::format("Could not remove {}: {}\n", path_text(unit), std::strerror(errno)));
        return exit_failed;
    }
    (void)run_systemctl({"--user", "daemon-reload"});
    write_stdout("Velmora Sync no longer starts when you log in. This computer stays connected.\n");
    return exit_ok;
}

}  // namespace

Result<void> write_if_changed(const fs::path& path, std::string_view text) {
    if (file_holds(path, text)) return {};
    if (auto made = create_folder_of(path); !made) return made;
    fs::path sibling = path;
    sibling.replace_extension("tmp");
    if (auto written = write_file(sibling, text, true); !written) return written;
    if (::rename(sibling.c_str(), path.c_str()) != 0)
        return fail_errno("rename " + path_text(sibling) + " to " + path_text(path), errno);
    return {};
}

void update_autostart(const BaseDir& base, const Settings& settings) {
    if (!base.is_default) return;
    const fs::path path = autostart_entry_path();
    Result<void> done;
    if (settings.start_at_login.value_or(true)) {
        done = autostart_entry_text(program_path_text()).and_then([&](const std::string& text) {
            return write_if_changed(path, text);
        });
    } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        done = fail_errno("delete " + path_text(path), errno);
    }
    if (!done) log_app(fmt::format("Could not change Start when I log in: {}", done.error().message));
}

void remove_desktop_integration() {
    ::unlink(autostart_entry_path().c_str());
    ::unlink(app_menu_entry_path().c_str());
    const fs::path icons = icon_theme_dir();
    for (std::string_view size : icon_size_folders) {
        const fs::path apps = join_path(join_path(icons, size), "apps");
        for (std::string_view name : icon_file_names) ::unlink(join_path(apps, name).c_str());
    }
    remove_tree_quietly(app_data_dir());
}

int set_service(const BaseDir& base, bool on) { return on ? enable_service(base) : disable_service(); }

}  // namespace velmora
