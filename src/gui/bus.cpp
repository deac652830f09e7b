#include "gui/bus.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "gui/sd_bus_api.h"
#include "util/user_paths.h"

namespace velmora::bus {

using libsystemd::api;

void BusCloser::operator()(sd_bus* bus) const noexcept {
    if (on_close == OnClose::flush)
        api().sd_bus_flush_close_unref(bus);
    else
        api().sd_bus_close_unref(bus);
}
void SlotReleaser::operator()(sd_bus_slot* slot) const noexcept { api().sd_bus_slot_unref(slot); }
void MessageReleaser::operator()(sd_bus_message* message) const noexcept { api().sd_bus_message_unref(message); }

std::string escape_address_value(std::string_view value) {
    std::string out;
    for (unsigned char c : value) {
        const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
                           c == '_' || c == '/' || c == '.' || c == '*';
        if (plain)
            out += char(c);
        else
            out += fmt::format("%{:02x}", c);
    }
    return out;
}

std::optional<std::string> session_bus_address() {
    if (auto address = env_nonempty("DBUS_SESSION_BUS_ADDRESS")) return address;
    if (auto runtime = env_nonempty("XDG_RUNTIME_DIR")) return "unix:path=" + escape_address_value(*runtime + "/bus");
    return std::nullopt;
}

std::string failure_text(std::string_view what, int r) { return fmt::format("{}: {}", what, std::strerror(-r)); }

Result<Bus> open_session_bus(const char* description, OnClose on_close, std::optional<Clock::time_point> ready_by) {
    const auto address = session_bus_address();
    if (!address) return fail("no session bus (neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR is set)");
    return open_bus(*address, description, on_close, ready_by);
}

Result<Bus> open_bus(const std::string& address, const char* description, OnClose on_close,
                     std::optional<Clock::time_point> ready_by) {
    const auto start = Clock::now();
    const auto deadline = ready_by.value_or(start + call_limit);
    sd_bus* raw = nullptr;
    int r = api().sd_bus_new(&raw);
    if (r < 0) return fail(failure_text("cannot make a session bus connection", r), -r);
    Bus bus(raw, BusCloser{on_close});
    if ((r = api().sd_bus_set_address(bus.get(), address.c_str())) < 0 ||
        (r = api().sd_bus_set_bus_client(bus.get(), 1)) < 0 ||
        (r = api().sd_bus_set_method_call_timeout(bus.get(), call_limit_usec)) < 0 ||
        (r = api().sd_bus_set_description(bus.get(), description)) < 0)
        return fail(failure_text("cannot set up the session bus connection", r), -r);
    if ((r = api().sd_bus_start(bus.get())) < 0)
        return fail(failure_text("cannot connect to the session bus " + address, r), -r);
    // Until the bus has taken us in (authentication, then Hello's answer),
    // sd-bus's blocking calls and even its unique-name query wait for that
    // without a limit of their own: on a bus that has stopped reading, for
    // good. Wait here, within the limit, instead.
    bool late = false;
    const Served served = serve(bus, -1, [&] {
        r = api().sd_bus_is_ready(bus.get());
        late = r == 0 && Clock::now() >= deadline;
        return Turn::end_if(r != 0 || late, deadline);
    });
    if (served.why != Served::Why::asked) r = served.error;
    if (late)
        return fail(fmt::format("the session bus {} did not answer within {} s", address,
                                std::chrono::ceil<std::chrono::seconds>(deadline - start).count()));
    if (r < 0) return fail(failure_text("cannot connect to the session bus " + address, r), -r);
    return bus;
}

int add_object(sd_bus* bus, Slot& slot, const char* path, const char* interface, const sd_bus_vtable* table,
               void* userdata) {
    sd_bus_slot* raw = nullptr;
    const int r = api().sd_bus_add_object_vtable(bus, &raw, path, interface, table, userdata);
    if (r >= 0) slot.reset(raw);
    return r;
}

std::string name_owner_rule(std::string_view name) {
    return fmt::format(
        "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
        "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='{}'",
        name);
}

int watch_name_owner(sd_bus* bus, Slot& slot, std::string_view name, sd_bus_message_handler_t on_change, void* userdata,
                     Install install) {
    const std::string rule = name_owner_rule(name);
    sd_bus_slot* raw = nullptr;
    const int r = install == Install::wait
                      ? api().sd_bus_add_match(bus, &raw, rule.c_str(), on_change, userdata)
                      : api().sd_bus_add_match_async(bus, &raw, rule.c_str(), on_change, nullptr, userdata);
    if (r >= 0) slot.reset(raw);
    return r;
}

int reply(sd_bus_message* call, const std::function<int(sd_bus_message* reply)>& fill) {
    sd_bus_message* raw = nullptr;
    int r = api().sd_bus_message_new_method_return(call, &raw);
    if (r < 0) return r;
    const Message message(raw);
    r = fill(raw);
    if (r >= 0) r = api().sd_bus_send(nullptr, raw, nullptr);
    return r;
}

void SignalFailures::note(std::string_view member, int r) {
    if (r >= 0 || failed_.contains(member)) return;
    failed_.emplace(member);
    report_(failure_text(fmt::format("{} could not send the signal {}", sender_, member), r));
}

namespace {

std::uint64_t monotonic_usec() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::uint64_t(now.tv_sec) * 1'000'000 + std::uint64_t(now.tv_nsec) / 1000;
}

// Milliseconds for poll() until an absolute CLOCK_MONOTONIC time in µs,
// rounded up so that the wait never ends just before it; -1: no limit.
int poll_ms_until(std::uint64_t at_usec) {
    if (at_usec == UINT64_MAX) return -1;
    const std::uint64_t now = monotonic_usec();
    if (at_usec <= now) return 0;
    const std::uint64_t ms = (at_usec - now + 999) / 1000;
    return ms > INT_MAX ? INT_MAX : int(ms);
}

}  // namespace

int process_pending(sd_bus* bus) {
    for (;;) {
        const int r = api().sd_bus_process(bus, nullptr);
        if (r <= 0) return r;
    }
}

namespace {

// One wait of a serving loop: for `bus` (when not null) to have work, a
// watched descriptor to become readable, or `until`.
Served wait_once(sd_bus* bus, std::span<Watched> watched, std::optional<Clock::time_point> until) {
    std::vector<pollfd> fds;
    fds.reserve(1 + watched.size());
    int timeout = -1;
    if (bus) {
        const int fd = api().sd_bus_get_fd(bus);
        if (fd < 0) return {Served::Why::bus_broken, fd};
        const int events = api().sd_bus_get_events(bus);
        if (events < 0) return {Served::Why::bus_broken, events};
        std::uint64_t bus_at = UINT64_MAX;
        if (const int r = api().sd_bus_get_timeout(bus, &bus_at); r < 0) return {Served::Why::bus_broken, r};
        timeout = poll_ms_until(bus_at);
        fds.push_back({.fd = fd, .events = short(events), .revents = 0});
    }
    const std::size_t first_watched = fds.size();
    for (const Watched& w : watched) fds.push_back({.fd = w.fd, .events = POLLIN, .revents = 0});
    if (until) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now());
        const int limit = left.count() <= 0 ? 0 : left.count() > INT_MAX ? INT_MAX : int(left.count());
        if (timeout < 0 || limit < timeout) timeout = limit;
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return {Served::Why::wait_failed, -errno};
    for (std::size_t i = first_watched; i < fds.size(); ++i)
        watched[i - first_watched].readable = fds[i].fd >= 0 && fds[i].revents != 0;
    return {};
}

}  // namespace

Served serve(const Bus& bus, std::span<Watched> watched, const std::function<Turn()>& turn) {
    for (;;) {
        if (bus) {
            if (const int r = process_pending(bus.get()); r < 0) return {Served::Why::bus_broken, r};
        }
        const Turn next = turn();
        if (next.stop) return {};
        if (const Served waited = wait_once(bus.get(), watched, next.until); waited.error < 0) return waited;
    }
}

Served serve(const Bus& bus, int wake_fd, const std::function<Turn()>& turn) {
    Watched wake{.fd = wake_fd};
    return serve(bus, std::span(&wake, 1), turn);
}

Result<UniqueFd> make_wake_fd() {
    UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd) return fail_errno("eventfd", errno);
    return fd;
}

void wake(int wake_fd) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(wake_fd, &one, sizeof one);
}

void clear_wake(int wake_fd) {
    std::uint64_t count = 0;
    [[maybe_unused]] auto ignored = ::read(wake_fd, &count, sizeof count);
}

}  // namespace velmora::bus
