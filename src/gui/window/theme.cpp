#include "gui/window/theme.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "gui/bus.h"
#include "gui/sd_bus_api.h"
#include "log/log.h"
#include "procs/capture.h"
#include "procs/spawn.h"
#include "util/thread_start.h"
#include "util/utf8.h"

namespace velmora {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds portal_limit{2000};
constexpr std::chrono::milliseconds gsettings_limit{2000};
constexpr std::chrono::milliseconds retry_first{3000};
constexpr std::chrono::milliseconds retry_most{300000};
// A monitor line longer than this is cut: it is only searched for a word.
constexpr std::size_t monitor_line_most = 4096;

constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* settings_interface = "org.freedesktop.portal.Settings";
constexpr const char* appearance_namespace = "org.freedesktop.appearance";
constexpr const char* setting_changed_rule =
    "type='signal',path='/org/freedesktop/portal/desktop',interface='org.freedesktop.portal.Settings',"
    "member='SettingChanged',arg0='org.freedesktop.appearance'";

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

struct PortalOutcome {
    bool done = false;
    std::optional<std::uint32_t> scheme;
};

// The colour scheme in the variant at `message`'s read position: its value
// when it holds an unsigned 32-bit integer, else none. Never throws.
std::optional<std::uint32_t> read_color_scheme(sd_bus_message* message) noexcept {
    const libsystemd::Api& sd = libsystemd::api();
    char type = 0;
    const char* contents = nullptr;
    if (sd.sd_bus_message_peek_type(message, &type, &contents) <= 0 || type != SD_BUS_TYPE_VARIANT ||
        contents == nullptr || std::strcmp(contents, "u") != 0)
        return std::nullopt;
    std::uint32_t value = 0;
    if (sd.sd_bus_message_enter_container(message, SD_BUS_TYPE_VARIANT, "u") > 0 &&
        sd.sd_bus_message_read_basic(message, SD_BUS_TYPE_UINT32, &value) > 0)
        return value;
    return std::nullopt;
}

// What ReadOne's reply says: none for an error reply (also the bus's own for
// a call that timed out) or a value of another type.
std::optional<std::uint32_t> read_one_answer(sd_bus_message* reply) noexcept {
    if (libsystemd::api().sd_bus_message_is_method_error(reply, nullptr) > 0) return std::nullopt;
    return read_color_scheme(reply);
}

// ReadOne(appearance, color-scheme) sent on `bus`; `on_reply` runs inside
// sd_bus_process, with the bus's own error reply at `limit`.
int call_read_one(sd_bus* bus, sd_bus_slot** slot, sd_bus_message_handler_t on_reply, void* userdata,
                  std::chrono::milliseconds limit) {
    const libsystemd::Api& sd = libsystemd::api();
    sd_bus_message* raw_call = nullptr;
    int r = sd.sd_bus_message_new_method_call(bus, &raw_call, portal_name, portal_path, settings_interface, "ReadOne");
    if (r < 0) return r;
    const bus::Message call(raw_call);
    if ((r = sd.sd_bus_message_append_basic(call.get(), SD_BUS_TYPE_STRING, appearance_namespace)) < 0 ||
        (r = sd.sd_bus_message_append_basic(call.get(), SD_BUS_TYPE_STRING, "color-scheme")) < 0)
        return r;
    return sd.sd_bus_call_async(bus, slot, call.get(), on_reply, userdata, bus::usec(limit));
}

// Runs inside sd_bus_process on the calling thread; a C callback, so nothing
// here may throw.
int on_portal_reply(sd_bus_message* reply, void* userdata, sd_bus_error*) noexcept {
    auto& outcome = *static_cast<PortalOutcome*>(userdata);
    outcome.done = true;
    outcome.scheme = read_one_answer(reply);
    return 0;
}

}  // namespace

std::optional<std::uint32_t> read_portal_color_scheme(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    if (!libsystemd::load()) return std::nullopt;

    // A connection of its own, never the thread's shared default one: each
    // check starts from a clean state and leaves nothing open behind it.
    // It is closed without a flush, which could wait on a stuck bus: all it
    // may still hold is the call and the Hello, answered or given up by then.
    // Its set-up ends at the deadline too: a bus that accepts and then says
    // nothing must not hold the window's start.
    const auto bus = bus::open_session_bus("velmora-theme-check", bus::OnClose::drop, deadline);
    if (!bus) return std::nullopt;

    PortalOutcome outcome;
    sd_bus_slot* raw_slot = nullptr;
    if (call_read_one(bus->get(), &raw_slot, on_portal_reply, &outcome, limit) < 0) return std::nullopt;
    const bus::Slot slot(raw_slot);
    bus::serve(*bus, -1, [&] { return bus::Turn::end_if(outcome.done || Clock::now() >= deadline, deadline); });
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

namespace {

// When a lost source is tried again: 3 s after it was lost, then at doubling
// pauses, back to 3 s once it has worked.
struct Retry {
    std::optional<Clock::time_point> at;
    std::chrono::milliseconds pause = retry_first;

    void schedule() {
        at = Clock::now() + pause;
        pause = std::min(pause * 2, retry_most);
    }
    void worked() { pause = retry_first; }
    bool due(Clock::time_point now) const { return at && now >= *at; }
};

std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a, std::optional<Clock::time_point> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

// The theme thread's state and loop. Owned by the thread alone: the flag and
// the repaint request are the only things it shares.
class Follower {
public:
    Follower(std::shared_ptr<std::atomic<bool>> dark, RepaintRequest repaint,
             std::optional<std::string> override_variable, std::optional<std::string> gtk_theme)
        : dark_(std::move(dark)),
          repaint_(std::move(repaint)),
          override_(std::move(override_variable)),
          gtk_theme_(std::move(gtk_theme)) {}

    // Until `stop_fd` polls readable (its write end closed).
    void run(int stop_fd) {
        connect_bus();
        start_monitor();
        // The stop, and the monitor's output while there is a monitor.
        std::array<bus::Watched, 2> watched = {bus::Watched{.fd = stop_fd}, bus::Watched{}};
        for (;;) {
            const bus::Served served = bus::serve(bus_, watched, [&] { return turn(watched); });
            switch (served.why) {
                case bus::Served::Why::asked:
                    return;
                case bus::Served::Why::bus_broken:
                    drop_bus();
                    break;
                case bus::Served::Why::wait_failed:
                    log_app(bus::failure_text("The theme thread cannot wait", served.error));
                    return;
            }
        }
    }

private:
    // Between two waits: the stop, the monitor's output, a new decision and
    // the lost sources that are due again; then until when to wait at most.
    bus::Turn turn(std::array<bus::Watched, 2>& watched) {
        if (watched[0].readable) return bus::Turn::end();
        if (std::exchange(watched[1].readable, false)) read_monitor();
        for (;;) {
            if (dirty_) {
                dirty_ = false;
                decide();
            }
            const auto now = Clock::now();
            if (!bus_ && bus_retry_.due(now)) {
                connect_bus();
                continue;
            }
            if (!monitor_ && monitor_retry_.due(now)) {
                start_monitor();
                continue;
            }
            break;
        }
        watched[1].fd = monitor_out_.get();  // -1 while there is none: not waited for
        // With a bus, its own deadlines are the loop's; at rest there is none at all.
        return bus::Turn::wait(
            earliest(bus_ ? std::nullopt : bus_retry_.at, monitor_out_ ? std::nullopt : monitor_retry_.at));
    }

    // A kept connection: the matches and the first ReadOne go out at once and
    // are answered through the loop, so nothing here waits on the bus.
    void connect_bus() {
        bus_retry_.at.reset();
        if (!libsystemd::load()) {
            portal_.emplace();  // never a portal without the library: nothing to try again
            dirty_ = true;
            return;
        }
        auto opened = bus::open_session_bus("velmora-theme", bus::OnClose::drop);
        if (!opened) {
            lose_bus();
            return;
        }
        bus_ = std::move(*opened);
        sd_bus_slot* changed = nullptr;
        if (libsystemd::api().sd_bus_add_match_async(bus_.get(), &changed, setting_changed_rule, on_setting_changed,
                                                     nullptr, this) < 0) {
            drop_bus();
            return;
        }
        changed_match_.reset(changed);
        if (bus::watch_name_owner(bus_.get(), owner_match_, portal_name, on_portal_owner, this, bus::Install::in_loop) <
            0) {
            drop_bus();
            return;
        }
        // Sent after the matches, so no change after its answer goes unheard.
        ask_portal();
    }

    // Closed without a flush: nothing queued on it has to arrive.
    void drop_bus() {
        read_call_.reset();
        changed_match_.reset();
        owner_match_.reset();
        bus_.reset();
        lose_bus();
    }

    void lose_bus() {
        portal_.emplace();  // no connection: the portal says nothing
        dirty_ = true;
        bus_retry_.schedule();
    }

    // The portal is asked anew; the chain waits for its answer.
    void ask_portal() {
        read_call_.reset();  // an answer still awaited is no longer wanted
        portal_.reset();
        sd_bus_slot* slot = nullptr;
        if (call_read_one(bus_.get(), &slot, on_read_reply, this, portal_limit) < 0) {
            portal_.emplace();
            dirty_ = true;
            return;
        }
        read_call_.reset(slot);
    }

    static int on_read_reply(sd_bus_message* reply, void* userdata, sd_bus_error*) noexcept {
        auto& self = *static_cast<Follower*>(userdata);
        self.portal_ = read_one_answer(reply);
        self.dirty_ = true;
        self.bus_retry_.worked();
        return 0;
    }

    static int on_setting_changed(sd_bus_message* message, void* userdata, sd_bus_error*) noexcept {
        auto& self = *static_cast<Follower*>(userdata);
        const char* name_space = nullptr;
        const char* key = nullptr;
        if (libsystemd::api().sd_bus_message_read(message, "ss", &name_space, &key) < 0) return 0;
        if (std::strcmp(name_space, appearance_namespace) != 0 || std::strcmp(key, "color-scheme") != 0) return 0;
        // The signal carries the new value: no call needed.
        self.portal_ = read_color_scheme(message);
        self.dirty_ = true;
        return 0;
    }

    // The portal came or went: what it says now (a portal that left answers
    // with the bus's error, or is started again by the bus).
    static int on_portal_owner(sd_bus_message*, void* userdata, sd_bus_error*) noexcept {
        static_cast<Follower*>(userdata)->ask_portal();
        return 0;
    }

    void start_monitor() {
        monitor_retry_.at.reset();
        Command command;
        command.program = "gsettings";
        command.args = {"monitor", "org.gnome.desktop.interface", "color-scheme"};
        command.stdin_mode = Stdio::null;
        command.stdout_mode = Stdio::pipe;
        command.stderr_mode = Stdio::null;
        // A window ended by SIGTERM runs no destructor; the monitor must end too.
        command.end_with_starting_thread = true;
        auto started = spawn(command);
        if (!started) {
            monitor_retry_.schedule();
            return;
        }
        monitor_out_ = started->take_stdout();
        ::fcntl(monitor_out_.get(), F_SETFL, ::fcntl(monitor_out_.get(), F_GETFL) | O_NONBLOCK);
        monitor_.emplace(std::move(*started));
        // Changes before it listens went unseen: ask again when needed.
        gsettings_.reset();
        dirty_ = true;
    }

    // Each whole line the monitor prints is the setting's new value.
    void read_monitor() {
        char chunk[4096];
        for (;;) {
            const ssize_t got = ::read(monitor_out_.get(), chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && errno == EAGAIN) return;
            if (got <= 0) {
                end_monitor();
                return;
            }
            for (const char c : std::string_view(chunk, size_t(got))) {
                if (c != '\n') {
                    if (monitor_line_.size() < monitor_line_most) monitor_line_ += c;
                    continue;
                }
                gsettings_.emplace(std::move(monitor_line_));
                monitor_line_.clear();
                dirty_ = true;
                monitor_retry_.worked();
            }
        }
    }

    void end_monitor() {
        monitor_out_.reset();
        monitor_.reset();  // ended already; reaped here
        monitor_line_.clear();
        gsettings_.reset();  // one `gsettings get` when the chain reaches it
        dirty_ = true;
        monitor_retry_.schedule();
    }

    // The chain on what the sources last said; waits while the portal's
    // answer is awaited, so no answer from a source further down flickers.
    void decide() {
        if (!portal_) return;
        const ThemeProbes probes{
            .variable =
                [this](const char* name) { return std::string_view(name) == "GTK_THEME" ? gtk_theme_ : override_; },
            .portal_color_scheme = [this] { return *portal_; },
            .gsettings_color_scheme =
                [this] {
                    if (!gsettings_) gsettings_ = run_gsettings();
                    return *gsettings_;
                },
        };
        const bool now_dark = detect_dark_mode(probes);
        if (dark_->exchange(now_dark) != now_dark) repaint_();
    }

    std::shared_ptr<std::atomic<bool>> dark_;
    RepaintRequest repaint_;
    const std::optional<std::string> override_;
    const std::optional<std::string> gtk_theme_;

    bus::Bus bus_;
    // Released before the bus they belong to.
    bus::Slot changed_match_, owner_match_, read_call_;
    // What the portal last said; none while its answer is awaited.
    std::optional<std::optional<std::uint32_t>> portal_;
    // What gsettings last said; none when not known since the monitor started.
    std::optional<std::optional<std::string>> gsettings_;
    std::optional<Child> monitor_;
    UniqueFd monitor_out_;
    std::string monitor_line_;
    Retry bus_retry_;
    Retry monitor_retry_;
    bool dirty_ = false;  // a source spoke since the last decision
};

}  // namespace

Result<std::unique_ptr<ThemeWatcher>> ThemeWatcher::start(std::shared_ptr<std::atomic<bool>> dark,
                                                          RepaintRequest repaint) {
    std::unique_ptr<ThemeWatcher> watcher(new ThemeWatcher());
    // Both fixed for the life of the process, like the first decision saw them.
    auto override_variable = environment_variable("VELMORA_SYNC_THEME");
    if (override_variable == "dark" || override_variable == "light") return watcher;  // nothing can change it
    auto follower = std::make_unique<Follower>(std::move(dark), std::move(repaint), std::move(override_variable),
                                               environment_variable("GTK_THEME"));
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail_errno("make the theme thread's stop pipe", errno);
    UniqueFd stop_read(ends[0]);
    watcher->stop_.reset(ends[1]);
    // The theme thread: owns the follower (its bus connection and the
    // monitor child) and the stop pipe's read end; writes only `dark`.
    auto thread = try_start_thread([follower = std::move(follower), stop = std::move(stop_read)] {
        try {
            follower->run(stop.get());
        } catch (const std::exception& e) {
            log_app(fmt::format("The theme thread stopped: {}", e.what()));
        }
    });
    if (!thread) return tl::unexpected(thread.error());
    watcher->thread_ = std::move(*thread);
    return watcher;
}

ThemeWatcher::~ThemeWatcher() {
    stop_.reset();  // the thread sees the pipe's end
    if (thread_.joinable()) thread_.join();
}

}  // namespace velmora
