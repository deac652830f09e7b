// The program's diagnostic log: one stamped line per message. In the agent the
// lines go to <base>/logs/sync.log (moved to sync.log.1 past 5 MiB); elsewhere,
// and before the agent sets its file, to standard error. Never fails towards
// the caller. Callable from any thread; the log lock is a leaf lock.
#pragma once

#include <ctime>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace velmora {

inline constexpr std::uintmax_t log_rotate_bytes = 5 * 1024 * 1024;

void log_line(std::string_view tag, std::string_view message);
void log_app(std::string message);
void log_removing_app();
// For a failure that whoever started the agent must learn of without
// opening the log (the agent cannot run, or cannot serve its clients): the
// log line, and the message as a sentence on standard error, unless the line
// went there already.
void log_app_and_stderr(std::string message);

// Used once by the agent, after taking its single-instance lock. Creates the
// file's folder (owner only); a failure there is ignored.
void set_log_file(const std::filesystem::path& path);

// Logs "{who} stopped on an unexpected error: {what}" (without ": {what}"
// when `what` is null). Never throws: a line that cannot be built for want of
// memory is lost.
void log_unexpected_error(std::string_view who, const char* what) noexcept;

// Runs a thread's work. An exception that left a thread's entry would end the
// process through std::terminate, without a word in the log; one that leaves
// `work` is logged with log_unexpected_error instead, and the work ends there.
template <typename Work>
void run_logging_escapes(std::string_view who, Work&& work) noexcept {
    try {
        std::forward<Work>(work)();
    } catch (const std::exception& e) {
        log_unexpected_error(who, e.what());
    } catch (...) {
        log_unexpected_error(who, nullptr);
    }
}

// "[2026-11-20T04:24:05Z] app: message\n"; a time before 1970 counts as 1970.
std::string format_log_line(std::time_t seconds_since_epoch, std::string_view tag, std::string_view message);

}  // namespace velmora
