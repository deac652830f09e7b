/*
 * Publishes the engine's state into the shared View, and saves the settings. Each View change goes
 * through one shared.publish call with a lambda, so the fields it sets change together; set_phase,
 * set_progress and set_busy differ in what they set and reset. stop_and_retry turns a failure into
 * the Stopped phase plus a retry time on the engine state. save_settings writes the settings file
 * through a flushed temporary file and a rename.
 */
#include "engine/publish.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "engine/engine.h"
#include "home/paths.h"
#include "log/log.h"
#include "util/file_io.h"

namespace velmora {

void set_phase(SharedStatus& shared, Phase phase, std::optional<std::string> detail,
               const std::function<void(View&)>& also) {
    bool log_it = false;
    shared.publish([&](View& v) {
        // Decided against the View as it stood before this change: Stopped "offline" followed by
        // Stopped "offline" logs once, and a new Stopped detail logs again.
        log_it = v.phase != phase || (phase == Phase::Stopped && v.detail != detail);
        v.phase = phase;
        v.detail = detail;
        // Each phase starts without a percent; set_progress sets one again while SettingUp.
        v.percent.reset();
        if (phase != Phase::Approving) {
            v.approval_url.reset();
            v.approval_opened = false;
        }
        // Runs after the resets, so it may set the percent or the approval fields again.
        if (also) also(v);
    });
    // Logged after publish returns.
    if (log_it)
        log_app(fmt::format("Now: {}{}", phase_debug_name(phase), detail ? " (" + *detail + ")" : std::string()));
}

void set_busy(SharedStatus& shared, bool busy) {
    shared.publish([busy](View& v) { v.busy = busy; });
}

void end_busy(EngineState& state) {
    set_busy(*state.shared, false);
    state.inbox.remove_if([](const EngineCommand& c) {
        return std::holds_alternative<engine_command::Connect>(c) ||
               std::holds_alternative<engine_command::TryAgain>(c) ||
               std::holds_alternative<engine_command::Disconnect>(c);
    });
}

void set_progress(SharedStatus& shared, std::string text, std::optional<std::uint8_t> percent) {
    shared.publish([&](View& v) {
        // Progress that arrives after the phase has left SettingUp, for example after a stop, is
        // dropped rather than replacing that phase's detail.
        if (v.phase != Phase::SettingUp) return;
        v.detail = std::move(text);
        v.percent = percent;
    });
}

void stop_and_retry(EngineState& state, std::string sentence, bool offline) {
    set_phase(*state.shared, Phase::Stopped, sentence);
    const auto now = state.clock.mono();
    if (offline) {
        // Offline trouble retries sooner and sends no notice.
        state.retry_at = now + std::chrono::seconds(60);
        return;
    }
    state.retry_at = now + std::chrono::seconds(900);
    // Only the first non-offline stop while the flag is false sends a notice; this function never
    // clears the flag.
    if (!state.attention_notified) {
        state.attention_notified = true;
        notify(*state.shared, "Velmora Sync needs your attention", std::move(sentence));
    }
}

void stop_with_error(EngineState& state, SetupError error) {
    // The technical detail goes to the log, and the plain sentence goes to the View and the
    // notice.
    log_app("Stopped: " + error.detail);
    stop_and_retry(state, std::move(error.plain), error.offline);
}

void notify(SharedStatus& shared, std::string title, std::string body) {
    shared.deliver(Notice{std::move(title), std::move(body)});
}

namespace {

// Replaces `file` with `text` through `tmp`, flushed before the rename so
// that a crash never leaves an empty settings file.
[[nodiscard]] Result<void> replace_through(const std::filesystem::path& tmp, const std::filesystem::path& file,
                                           std::string_view text) {
    // Owner-only permissions; O_TRUNC discards a temporary file left by an earlier failed save.
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) return fail_errno("create " + path_text(tmp), errno);
    if (!write_all(fd.get(), text)) return fail_errno("write " + path_text(tmp), errno);
    // Without this flush, a crash after the rename could leave the settings file empty.
    if (::fsync(fd.get()) != 0) return fail_errno("flush " + path_text(tmp), errno);
    if (::close(fd.release()) != 0) return fail_errno("close " + path_text(tmp), errno);
    if (::rename(tmp.c_str(), file.c_str()) != 0)
        return fail_errno("rename " + path_text(tmp) + " to " + path_text(file), errno);
    return {};
}

}  // namespace

void save_settings(const Settings& settings, const std::filesystem::path& base) {
    std::error_code ignored;
    // An error here is ignored; a missing folder shows up as the create failure in
    // replace_through.
    std::filesystem::create_directories(base, ignored);
    const auto tmp = join_path(base, "sync-app.json.tmp");
    const auto file = join_path(base, "sync-app.json");
    auto saved = replace_through(tmp, file, settings_file_text(settings));
    if (saved) return;
    // The caller keeps the settings it holds, so the next save writes them
    // all; until then the file says what it said before. A part written on a
    // full disk only takes space.
    ::unlink(tmp.c_str());
    // Logged only; save_settings reports nothing to its caller.
    log_app(fmt::format("Could not save the settings: {}", saved.error().message));
}

}  // namespace velmora
