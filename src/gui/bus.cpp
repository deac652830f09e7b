#include "gui/bus.h"

#include <poll.h>
#include <time.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <fmt/format.h>

#include "gui/sd_bus_api.h"
#include "util/user_paths.h"

namespace velmora::bus {

using libsystemd::api;

void BusCloser::operator()(sd_bus* bus) const noexcept { api().sd_bus_close_unref(bus); }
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

Result<Bus> open_session_bus(const char* description) {
    const auto address = session_bus_address();
    if (!address) return fail("no session bus (neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR is set)");
    return open_bus(*address, description);
}

Result<Bus> open_bus(const std::string& address, const char* description) {
    sd_bus* raw = nullptr;
    int r = api().sd_bus_new(&raw);
    if (r < 0) return fail(failure_text("cannot make a session bus connection", r), -r);
    Bus bus(raw);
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
    // good. Wait here, within the call limit, instead.
    const auto deadline = std::chrono::steady_clock::now() + call_limit;
    while ((r = api().sd_bus_is_ready(bus.get())) == 0) {
        if (std::chrono::steady_clock::now() >= deadline)
            return fail(fmt::format("the session bus {} did not answer within {} s", address, call_limit.count()));
        if ((r = process_pending(bus.get())) < 0 || (r = wait_for_work(bus.get(), -1, deadline)) < 0) break;
    }
    if (r < 0) return fail(failure_text("cannot connect to the session bus " + address, r), -r);
    return bus;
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

int wait_for_work(sd_bus* bus, int wake_fd, std::optional<std::chrono::steady_clock::time_point> until) {
    const int fd = api().sd_bus_get_fd(bus);
    if (fd < 0) return fd;
    const int events = api().sd_bus_get_events(bus);
    if (events < 0) return events;
    std::uint64_t bus_at = UINT64_MAX;
    if (const int r = api().sd_bus_get_timeout(bus, &bus_at); r < 0) return r;
    int timeout = poll_ms_until(bus_at);
    if (until) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
        const int limit = left.count() <= 0 ? 0 : left.count() > INT_MAX ? INT_MAX : int(left.count());
        if (timeout < 0 || limit < timeout) timeout = limit;
    }
    pollfd fds[2] = {{.fd = fd, .events = short(events), .revents = 0},
                     {.fd = wake_fd, .events = POLLIN, .revents = 0}};
    if (::poll(fds, wake_fd >= 0 ? 2 : 1, timeout) < 0 && errno != EINTR) return -errno;
    return 0;
}

}  // namespace velmora::bus
