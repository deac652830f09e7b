#include "log/log.h"

#include "util/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <fmt/format.h>

namespace velmora {

namespace {

// The log's process-wide state: one of the two mutable globals the program
// allows itself (the other is the signal flag).
struct LogState {
    std::mutex lock;
    std::optional<std::filesystem::path> file;  // guarded by `lock`
};

// Never destroyed: detached threads may still log while the process exits.
LogState& state() {
    static LogState* s = new LogState;
    return *s;
}

}  // namespace

std::string format_log_line(std::time_t seconds, std::string_view tag, std::string_view message) {
    if (seconds < 0) seconds = 0;
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    return fmt::format("[{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z] {}: {}\n", utc.tm_year + 1900, utc.tm_mon + 1,
                       utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, tag, message);
}

namespace {

bool copied_to_stderr() { return std::getenv("VELMORA_SYNC_LOG_STDERR") != nullptr; }

}  // namespace

void log_line(std::string_view tag, std::string_view message) {
    LogState& s = state();
    std::lock_guard guard(s.lock);
    const auto now = std::chrono::system_clock::now();
    const std::string line =
        format_log_line(std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count(), tag, message);

    // A line that cannot be written is lost: the log has nowhere to say so.
    if (!s.file) {
        (void)write_all(STDERR_FILENO, line);
    } else {
        const std::string& path = s.file->native();
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > log_rotate_bytes) {
            std::filesystem::path rotated = *s.file;
            rotated.replace_extension("log.1");
            ::rename(path.c_str(), rotated.c_str());
        }
        // 0600: the log carries the sync application's output and approval link.
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            (void)write_all(fd, line);
            ::close(fd);
        }
    }
    if (copied_to_stderr()) (void)write_all(STDERR_FILENO, line);
}

void log_app(std::string message) { log_line("app", message); }

void log_app_and_stderr(std::string message) {
    LogState& s = state();
    bool to_file;
    {
        std::lock_guard guard(s.lock);
        to_file = s.file.has_value();
    }
    log_line("app", message);
    // Standard error may be closed; the log line above is what stays.
    if (to_file && !copied_to_stderr()) (void)write_all(STDERR_FILENO, message + ".\n");
}

void log_unexpected_error(std::string_view who, const char* what) noexcept {
    try {
        if (what != nullptr)
            log_app(fmt::format("{} stopped on an unexpected error: {}", who, what));
        else
            log_app(fmt::format("{} stopped on an unexpected error", who));
    } catch (...) {  // only std::bad_alloc building the line: nothing more can be said
    }
}

void log_removing_app() {
    log_line("app", "Removing Velmora Sync for Linux (the AppImage, its menu entry and its login item)");
}

void set_log_file(const std::filesystem::path& path) {
    std::error_code ignored;
    const auto folder = path.parent_path();
    // Owner only when we make it: the folder holds the sync application's output.
    if (std::filesystem::create_directories(folder, ignored)) ::chmod(folder.c_str(), 0700);
    LogState& s = state();
    std::lock_guard guard(s.lock);
    s.file = path;
}

}  // namespace velmora
