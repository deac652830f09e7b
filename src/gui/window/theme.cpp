#include "gui/window/theme.h"

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "gui/sd_bus_api.h"
#include "log/log.h"
#include "procs/capture.h"
#include "util/process_exit.h"
#include "util/std_output.h"
#include "util/thread_start.h"
#include "util/utf8.h"

namespace velmora {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds portal_limit{2000};
constexpr std::chrono::milliseconds gsettings_limit{2000};
constexpr std::chrono::milliseconds check_interval{3000};

// Lower-cases `text` (valid UTF-8) as far as a search for ASCII needs: the
// only characters whose Unicode lower case holds an ASCII letter are A-Z,
// U+0130 (to "i" and a combining dot) and U+212A KELVIN SIGN (to "k").
// Everything else keeps its own bytes, which can never match ASCII.
std::string lower_for_ascii_search(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        const size_t start = pos;
        const char32_t c = next_code_point(text, pos);
        if (c >= U'A' && c <= U'Z') {
            out += static_cast<char>(c - U'A' + U'a');
        } else if (c == U'\u212A') {
            out += 'k';
        } else if (c == U'\u0130') {
            out += "i\u0307";
        } else {
            out.append(text.substr(start, pos - start));
        }
    }
    return out;
}

std::optional<std::string> environment_variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> run_gsettings() {
    Command command;
    command.program = "gsettings";
    command.args = {"get", "org.gnome.desktop.interface", "color-scheme"};
    return run_capture(std::move(command), gsettings_limit);
}

struct BusCloser {
    void operator()(sd_bus* bus) const { libsystemd::api().sd_bus_close_unref(bus); }
};
struct MessageUnref {
    void operator()(sd_bus_message* message) const { libsystemd::api().sd_bus_message_unref(message); }
};
struct SlotUnref {
    void operator()(sd_bus_slot* slot) const { libsystemd::api().sd_bus_slot_unref(slot); }
};

struct PortalOutcome {
    bool done = false;
    std::optional<std::uint32_t> scheme;
};

// Runs inside sd_bus_process on the calling thread; a C callback, so nothing
// here may throw.
int on_portal_reply(sd_bus_message* reply, void* userdata, sd_bus_error*) noexcept {
    auto& outcome = *static_cast<PortalOutcome*>(userdata);
    outcome.done = true;
    const libsystemd::Api& sd = libsystemd::api();
    // An error reply, also the bus's own for a call that timed out.
    if (sd.sd_bus_message_is_method_error(reply, nullptr) > 0) return 0;
    char type = 0;
    const char* contents = nullptr;
    if (sd.sd_bus_message_peek_type(reply, &type, &contents) <= 0 || type != SD_BUS_TYPE_VARIANT ||
        contents == nullptr || std::strcmp(contents, "u") != 0)
        return 0;
    std::uint32_t value = 0;
    if (sd.sd_bus_message_enter_container(reply, SD_BUS_TYPE_VARIANT, "u") > 0 &&
        sd.sd_bus_message_read_basic(reply, SD_BUS_TYPE_UINT32, &value) > 0)
        outcome.scheme = value;
    return 0;
}

}  // namespace

std::optional<std::uint32_t> read_portal_color_scheme(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    if (!libsystemd::load()) return std::nullopt;
    const libsystemd::Api& sd = libsystemd::api();

    // A connection of its own, never the thread's shared default one: each
    // check starts from a clean state and leaves nothing open behind it.
    // It is closed without a flush, which could wait on a stuck bus: all it
    // may still hold is the call and the Hello, answered or given up by then.
    sd_bus* raw_bus = nullptr;
    if (sd.sd_bus_open_user(&raw_bus) < 0) return std::nullopt;
    const std::unique_ptr<sd_bus, BusCloser> bus(raw_bus);

    sd_bus_message* raw_call = nullptr;
    if (sd.sd_bus_message_new_method_call(bus.get(), &raw_call, "org.freedesktop.portal.Desktop",
                                          "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                                          "ReadOne") < 0)
        return std::nullopt;
    const std::unique_ptr<sd_bus_message, MessageUnref> call(raw_call);
    if (sd.sd_bus_message_append_basic(call.get(), SD_BUS_TYPE_STRING, "org.freedesktop.appearance") < 0 ||
        sd.sd_bus_message_append_basic(call.get(), SD_BUS_TYPE_STRING, "color-scheme") < 0)
        return std::nullopt;

    // Asynchronous, driven here up to the deadline: sd_bus_call would first
    // wait without a limit of its own for the connection's authentication
    // and Hello, so a bus that accepts and then says nothing could hold the
    // window's start.
    PortalOutcome outcome;
    sd_bus_slot* raw_slot = nullptr;
    const auto usec = static_cast<std::uint64_t>(std::chrono::microseconds(limit).count());
    if (sd.sd_bus_call_async(bus.get(), &raw_slot, call.get(), on_portal_reply, &outcome, usec) < 0)
        return std::nullopt;
    const std::unique_ptr<sd_bus_slot, SlotUnref> slot(raw_slot);
    while (!outcome.done) {
        const int processed = sd.sd_bus_process(bus.get(), nullptr);
        if (processed < 0) break;
        if (processed > 0) continue;
        const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        const int waited = sd.sd_bus_wait(bus.get(), static_cast<std::uint64_t>(left.count()));
        if (waited < 0 && waited != -EINTR) break;
    }
    return outcome.scheme;
}

ThemeProbes system_theme_probes() {
    return ThemeProbes{
        .variable = environment_variable,
        .portal_color_scheme = [] { return read_portal_color_scheme(portal_limit); },
        .gsettings_color_scheme = run_gsettings,
    };
}

bool detect_dark_mode(const ThemeProbes& probes) {
    // Compared exactly as it stands: " dark" or "Dark" is no override.
    if (const auto theme = probes.variable("VELMORA_SYNC_THEME")) {
        if (*theme == "dark") return true;
        if (*theme == "light") return false;
    }
    // 0 is "no preference": the portal does not decide then.
    if (const auto scheme = probes.portal_color_scheme(); scheme && *scheme != 0) return *scheme == 1;
    if (const auto output = probes.gsettings_color_scheme(); output && output->find("prefer-dark") != std::string::npos)
        return true;
    if (const auto gtk_theme = probes.variable("GTK_THEME"); gtk_theme && is_valid_utf8(*gtk_theme))
        return lower_for_ascii_search(*gtk_theme).find(":dark") != std::string::npos;
    return false;
}

bool detect_dark_mode() { return detect_dark_mode(system_theme_probes()); }

void follow_theme(std::atomic<bool>& dark, const RepaintRequest& repaint, const std::function<bool()>& detect,
                  std::chrono::milliseconds interval, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;  // only a stop request wakes it early
    for (;;) {
        {
            std::unique_lock lock(mutex);
            wake.wait_for(lock, stop, interval, [] { return false; });
        }
        if (stop.stop_requested()) return;
        const bool now_dark = detect();
        if (dark.exchange(now_dark) != now_dark) repaint();
    }
}

void watch_theme(std::shared_ptr<std::atomic<bool>> dark, RepaintRequest repaint) {
    // The theme thread owns its copies of the flag and the repaint request
    // and touches nothing else; it has no stop and ends with the process.
    auto started = start_detached([dark = std::move(dark), repaint = std::move(repaint)] {
        follow_theme(
            *dark, repaint, [] { return detect_dark_mode(); }, check_interval, std::stop_token());
    });
    if (!started) {
        log_app("Could not start the theme thread: " + started.error().message);
        leave_process(exit_failed);
    }
}

}  // namespace velmora
