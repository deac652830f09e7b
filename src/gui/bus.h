// Connections of our own to a D-Bus bus, for the tray and the windows'
// accessibility bridge: owners for sd-bus objects, opening a private
// connection to the session bus whose every call has a short limit, and one
// pass of a loop that serves a connection and can be woken from outside.
// libsystemd must have been loaded (libsystemd::load()) before any of these.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <systemd/sd-bus.h>

#include "util/result.h"

namespace velmora::bus {

// How long any call on such a connection may wait for its answer: a hung
// watcher, host or registry must never hold the agent or a window longer.
inline constexpr std::chrono::seconds call_limit{3};
inline constexpr std::uint64_t call_limit_usec = 3'000'000;

// Closes without flushing: nothing we send must outlive the connection (the
// bus drops our names and matches with it), and a flush waits without limit
// on a bus that has stopped reading.
struct BusCloser {
    void operator()(sd_bus* bus) const noexcept;
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;

struct SlotReleaser {
    void operator()(sd_bus_slot* slot) const noexcept;  // also undoes what the slot did
};
using Slot = std::unique_ptr<sd_bus_slot, SlotReleaser>;

struct MessageReleaser {
    void operator()(sd_bus_message* message) const noexcept;
};
using Message = std::unique_ptr<sd_bus_message, MessageReleaser>;

// The session bus's address: DBUS_SESSION_BUS_ADDRESS, else the socket "bus"
// in XDG_RUNTIME_DIR; none when neither is set.
std::optional<std::string> session_bus_address();
// `path` as a D-Bus address value: bytes outside [-0-9A-Za-z_/.*] as %xx.
std::string escape_address_value(std::string_view value);

// A new private connection to the bus at `address`, its method-call limit
// set before the first message (the bus's Hello) goes out.
Result<Bus> open_bus(const std::string& address, const char* description);
// open_bus on the session bus's address.
Result<Bus> open_session_bus(const char* description);

// Handles everything that has arrived on `bus` (the callbacks run here).
// Returns a negative errno when the connection is broken, else 0.
int process_pending(sd_bus* bus);
// Waits, without handling anything, until the bus has work, `wake_fd` (when
// not -1) becomes readable, or `until` has come. A negative errno when the
// connection is broken, else 0.
int wait_for_work(sd_bus* bus, int wake_fd, std::optional<std::chrono::steady_clock::time_point> until);

// "{what}: {strerror(-r)}".
std::string failure_text(std::string_view what, int r);

// The signals that could not be sent, each member reported once: a broken or
// choked connection fails every emission after the first, and the log must
// not fill with them. One owner thread.
class SignalFailures {
public:
    using Report = std::function<void(const std::string&)>;
    // `sender` names who sends, as the report's first words.
    SignalFailures(std::string sender, Report report) : sender_(std::move(sender)), report_(std::move(report)) {}
    // Takes an emission's result; reports "{sender} could not send the signal
    // {member}: {error}" when it is the first failure of `member`.
    void note(std::string_view member, int r);

private:
    std::string sender_;
    Report report_;
    std::set<std::string, std::less<>> failed_;
};

}  // namespace velmora::bus
