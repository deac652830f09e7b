// Connections of our own to a D-Bus bus, for the tray, the windows'
// accessibility bridge and the theme watcher: owners for sd-bus objects,
// opening a private connection whose every call has a short limit, the
// watch on a name's owner, and the loop that serves a connection and can be
// woken from outside.
// libsystemd must have been loaded (libsystemd::load()) before any of these.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include <systemd/sd-bus.h>

#include "util/result.h"
#include "util/unique_fd.h"

namespace velmora::bus {

using Clock = std::chrono::steady_clock;

// A limit as sd-bus takes it: microseconds.
constexpr std::uint64_t usec(std::chrono::microseconds limit) { return std::uint64_t(limit.count()); }

// How long any call on such a connection may wait for its answer: a hung
// watcher, host or registry must never hold the agent or a window longer.
inline constexpr std::chrono::seconds call_limit{3};
inline constexpr std::uint64_t call_limit_usec = usec(call_limit);

// What closing a connection does with messages still queued on it. `drop`
// is the rule: nothing we send must outlive the connection (the bus drops
// our names and matches with it), and a flush waits without limit on a bus
// that has stopped reading. `flush` writes them out first, so it is only for
// a bus that is known to read.
enum class OnClose : bool { drop, flush };

struct BusCloser {
    OnClose on_close = OnClose::drop;
    void operator()(sd_bus* bus) const noexcept;
};
// The one owner of a connection; the closing is chosen where it is opened.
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
// set before the first message (the bus's Hello) goes out. Returns once the
// bus has taken it in, which may take until `ready_by` (default: the call
// limit from now).
[[nodiscard]] Result<Bus> open_bus(const std::string& address, const char* description,
                                   OnClose on_close = OnClose::drop,
                                   std::optional<Clock::time_point> ready_by = std::nullopt);
// open_bus on the session bus's address.
[[nodiscard]] Result<Bus> open_session_bus(const char* description, OnClose on_close = OnClose::drop,
                                           std::optional<Clock::time_point> ready_by = std::nullopt);

// Exports the object table `table` (which must outlive the slot) at `path`
// for `interface` on `bus` into `slot`; its callbacks get `userdata`. A
// negative errno when it could not be exported.
int add_object(sd_bus* bus, Slot& slot, const char* path, const char* interface, const sd_bus_vtable* table,
               void* userdata);

// The match rule for the bus's NameOwnerChanged signals about `name` alone:
// the connection hears of no other owner change.
std::string name_owner_rule(std::string_view name);
// Whether the match's installation is waited for (its failure then shows
// here, within the call limit) or left to the loop.
enum class Install : bool { wait, in_loop };
// Adds that match on `bus` into `slot`; `on_change` runs for each signal,
// inside process_pending. A negative errno when it could not be added.
int watch_name_owner(sd_bus* bus, Slot& slot, std::string_view name, sd_bus_message_handler_t on_change, void* userdata,
                     Install install);

// Handles everything that has arrived on `bus` (the callbacks run here).
// Returns a negative errno when the connection is broken, else 0.
int process_pending(sd_bus* bus);

// A descriptor a serving loop waits on besides its bus. Each wait sets
// `readable`; the turn may clear it once it has handled it. A negative fd is
// not waited on.
struct Watched {
    int fd = -1;
    bool readable = false;
};

// What a serving loop's owner decides between its rounds: stop, or go on
// and wait at most until `until` (none: for as long as nothing happens).
struct Turn {
    bool stop = false;
    std::optional<Clock::time_point> until;

    static Turn end() { return {true, std::nullopt}; }
    static Turn wait(std::optional<Clock::time_point> until = std::nullopt) { return {false, until}; }
    // Ends when `stop` holds, else waits at most until `until`.
    static Turn end_if(bool stop, std::optional<Clock::time_point> until) { return {stop, until}; }
};

// Why serve() returned.
struct Served {
    enum class Why : std::uint8_t {
        asked,        // the turn said stop
        bus_broken,   // the connection is broken (`error`)
        wait_failed,  // poll itself failed (`error`)
    };
    Why why = Why::asked;
    int error = 0;  // a negative errno
};

// The loop of every thread that serves a connection, on the calling thread:
// handles everything that has arrived on `bus` (its callbacks run here),
// asks `turn` for the owner's own work (what a wake-up brought, its
// deadlines), then sleeps until the bus has work, a watched descriptor is
// readable or the turn's deadline has come; round again. The bus is read
// afresh each round and may be none (its owner lost it): then only the
// descriptors and the deadline are waited for. With neither a bus deadline
// nor the turn's, it sleeps until something happens.
Served serve(const Bus& bus, std::span<Watched> watched, const std::function<Turn()>& turn);
// serve() with one wake descriptor (-1: none).
Served serve(const Bus& bus, int wake_fd, const std::function<Turn()>& turn);

// A serving loop's wake descriptor: an eventfd, readable from the first
// wake() until the loop's clear_wake().
[[nodiscard]] Result<UniqueFd> make_wake_fd();
// Any thread. Fails only when the counter is full, which still wakes.
void wake(int wake_fd);
// The loop's thread, before it looks at what the wake-ups were for: one
// that comes in between leaves the descriptor readable for the next wait.
void clear_wake(int wake_fd);

// Answers the method call `call` with a reply that `fill` writes; the first
// negative errno of making, filling or sending it, else what sending gave.
int reply(sd_bus_message* call, const std::function<int(sd_bus_message* reply)>& fill);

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
