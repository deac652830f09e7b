/*
 * Carries out the bus thread's conversations with the buses: finding the accessibility bus,
 * sending the registry's Embed call, and emitting AT-SPI events for changes between snapshots. The
 * address look-up runs on a short-lived session connection, which is served until the answer
 * arrives, a stop is requested or the deadline passes. Embed's answer comes later on the objects'
 * own connection and fills in their parent. apply_snapshot stores the new snapshot before it sends
 * any signal, so a client that calls back in reaction already reads the new state.
 */
#include "gui/window/a11y/a11y_bus.h"

#include <chrono>
#include <vector>

#include "gui/sd_bus_api.h"
#include "gui/window/a11y/a11y_bridge.h"
#include "util/user_paths.h"

namespace velmora {

using libsystemd::api;
using libsystemd::guarded_method;
using namespace a11y;

namespace {

// How long the session bus may take to name the accessibility bus (starting
// its launcher included). Calls on the accessibility bus have bus::call_limit.
constexpr std::chrono::seconds address_limit{5};

constexpr const char* event_interface = "org.a11y.atspi.Event.Object";

// Filled in by on_address. done is set even on an error reply, so the wait ends while address
// stays empty.
struct AddressAnswer {
    bool done = false;
    std::optional<std::string> address;
};

int on_address(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& answer = *static_cast<AddressAnswer*>(userdata);
    answer.done = true;
    // An error reply leaves address empty.
    if (api().sd_bus_message_is_method_error(m, nullptr)) return 0;
    const char* address = nullptr;
    // An empty string counts as no address.
    if (api().sd_bus_message_read(m, "s", &address) >= 0 && address && *address) answer.address = address;
    return 0;
}

// Until this answer arrives, parent_name and parent_path keep their earlier values, and the root's
// Parent property reports those.
int on_embedded(sd_bus_message* m, void* userdata, sd_bus_error*) {
    A11yObjects& objects = *static_cast<A11yObjects*>(userdata);
    if (api().sd_bus_message_is_method_error(m, nullptr)) return 0;  // no registry: nobody looks
    const char *name = nullptr, *path = nullptr;
    if (api().sd_bus_message_read(m, "(so)", &name, &path) < 0) return 0;
    objects.parent_name = name;
    objects.parent_path = path;
    return 0;
}

// Every object event has the same argument layout: the detail string, detail1, a zero, a variant
// holding the int 0, and an empty property dict. Each result goes to failed, which reports
// failures.
void emit_event(sd_bus* bus, bus::SignalFailures& failed, const std::string& path, const char* member,
                const char* detail, std::int32_t detail1) {
    failed.note(member, api().sd_bus_emit_signal(bus, path.c_str(), event_interface, member, "siiva{sv}", detail,
                                                 detail1, std::int32_t(0), "i", std::int32_t(0), 0));
}

}  // namespace

std::optional<std::string> accessibility_bus_address(A11yExchange& exchange) {
    // An address in the environment is used as is, with no bus call.
    if (auto address = env_nonempty("AT_SPI_BUS_ADDRESS")) return address;
    auto session = bus::open_session_bus("velmora-a11y-lookup", bus::OnClose::drop);
    if (!session) return std::nullopt;
    sd_bus* b = session->get();
    sd_bus_message* raw = nullptr;
    if (api().sd_bus_message_new_method_call(b, &raw, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress") <
        0)
        return std::nullopt;
    bus::Message call(raw);
    AddressAnswer answer;
    sd_bus_slot* raw_slot = nullptr;
    // The call is asynchronous, so the loop below can also watch the eventfd and give up when a
    // stop is requested.
    if (api().sd_bus_call_async(b, &raw_slot, raw, &guarded_method<on_address>, &answer, bus::usec(address_limit)) < 0)
        return std::nullopt;
    bus::Slot slot(raw_slot);
    // The local deadline is one second past the call's own limit: with the 5-second limit, the
    // wait ends after 6 seconds at most. Normally the call's own timeout reply ends it first.
    const auto deadline = bus::Clock::now() + address_limit + std::chrono::seconds(1);
    bus::serve(*session, exchange.wake_fd(), [&] {
        return bus::Turn::end_if(answer.done || exchange.stop_requested() || bus::Clock::now() >= deadline, deadline);
    });
    // Stays empty after an error reply, a stop or the deadline.
    return answer.address;
}

// Offers the application's unique name and root path as the socket for the registry to embed.
int embed(sd_bus* bus, A11yObjects& objects, bus::Slot& call_slot) {
    sd_bus_message* raw = nullptr;
    int r = api().sd_bus_message_new_method_call(bus, &raw, "org.a11y.atspi.Registry", std::string(root_path).c_str(),
                                                 "org.a11y.atspi.Socket", "Embed");
    if (r < 0) return r;
    bus::Message call(raw);
    r = api().sd_bus_message_append(raw, "(so)", objects.unique_name.c_str(), std::string(root_path).c_str());
    if (r < 0) return r;
    sd_bus_slot* slot = nullptr;
    // on_embedded receives &objects as userdata, so objects must outlive call_slot. serve declares
    // the slot after the objects for this reason.
    r = api().sd_bus_call_async(bus, &slot, raw, &guarded_method<on_embedded>, &objects, bus::call_limit_usec);
    if (r < 0) return r;
    // call_slot is changed only on success; after an earlier failure it keeps what it held.
    call_slot.reset(slot);
    return 0;
}

void apply_snapshot(sd_bus* bus, A11yObjects& objects, Snapshot next, bus::SignalFailures& failed) {
    // Changes are computed against the old snapshot before it is replaced.
    const std::vector<Change> changes = changes_between(objects.current, next);
    objects.current = std::move(next);
    const std::string frame(frame_path);
    for (const Change& c : changes) {
        switch (c.kind) {
            // Child additions and removals are signalled from the frame, the children's parent,
            // with the child's index and its reference.
            case Change::Kind::ChildRemoved:
            case Change::Kind::ChildAdded:
                failed.note(
                    "ChildrenChanged",
                    api().sd_bus_emit_signal(bus, frame.c_str(), event_interface, "ChildrenChanged", "siiva{sv}",
                                             c.kind == Change::Kind::ChildAdded ? "add" : "remove", c.index,
                                             std::int32_t(0), "(so)", objects.unique_name.c_str(), c.path.c_str(), 0));
                break;
            case Change::Kind::Checked:
                // detail1 carries the new state as 1 or 0.
                emit_event(bus, failed, c.path, "StateChanged", "checked", c.value ? 1 : 0);
                break;
            case Change::Kind::Focused:
                emit_event(bus, failed, c.path, "StateChanged", "focused", c.value ? 1 : 0);
                // Gaining focus also sends a separate Focus event from the child. Losing focus
                // sends only the StateChanged event.
                if (c.value)
                    failed.note("Focus", api().sd_bus_emit_signal(bus, c.path.c_str(), "org.a11y.atspi.Event.Focus",
                                                                  "Focus", "siiva{sv}", "", std::int32_t(0),
                                                                  std::int32_t(0), "i", std::int32_t(0), 0));
                break;
        }
    }
}

}  // namespace velmora
