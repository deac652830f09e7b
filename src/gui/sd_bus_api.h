// sd-bus, the D-Bus client of libsystemd, opened on first use instead of by
// the dynamic loader at start-up: only the window processes (their theme
// check) and the agent's tray talk D-Bus, and the short command-line roles
// must not map libsystemd and what it brings. The types are sd-bus's own,
// from <systemd/sd-bus.h>, needed at build time only. See
// util/dynamic_library.h.
#pragma once

#include <cerrno>
#include <new>
#include <string>
#include <string_view>

#include <systemd/sd-bus.h>

#include "util/dynamic_library.h"
#include "util/result.h"

// Every sd-bus function the program and its tests call, and the one
// variable: an object table's first entry points at
// sd_bus_object_vtable_format (the header's SD_BUS_VTABLE_START would take
// its address at link time).
#define VELMORA_SD_BUS_FUNCTIONS(X)     \
    X(sd_bus_close_unref)               \
    X(sd_bus_flush_close_unref)         \
    X(sd_bus_process)                   \
    X(sd_bus_message_new_method_call)   \
    X(sd_bus_message_append_basic)      \
    X(sd_bus_message_unref)             \
    X(sd_bus_call_async)                \
    X(sd_bus_slot_unref)                \
    X(sd_bus_message_is_method_error)   \
    X(sd_bus_message_peek_type)         \
    X(sd_bus_message_enter_container)   \
    X(sd_bus_message_read_basic)        \
    X(sd_bus_new)                       \
    X(sd_bus_set_address)               \
    X(sd_bus_set_bus_client)            \
    X(sd_bus_set_method_call_timeout)   \
    X(sd_bus_set_description)           \
    X(sd_bus_start)                     \
    X(sd_bus_is_ready)                  \
    X(sd_bus_get_fd)                    \
    X(sd_bus_get_events)                \
    X(sd_bus_get_timeout)               \
    X(sd_bus_get_unique_name)           \
    X(sd_bus_add_object_vtable)         \
    X(sd_bus_add_fallback_vtable)       \
    X(sd_bus_message_get_path)          \
    X(sd_bus_add_match)                 \
    X(sd_bus_add_match_async)           \
    X(sd_bus_request_name)              \
    X(sd_bus_call_method_async)         \
    X(sd_bus_emit_signal)               \
    X(sd_bus_message_new_method_return) \
    X(sd_bus_send)                      \
    X(sd_bus_reply_method_return)       \
    X(sd_bus_message_get_error)         \
    X(sd_bus_message_append)            \
    X(sd_bus_message_append_array)      \
    X(sd_bus_message_open_container)    \
    X(sd_bus_message_close_container)   \
    X(sd_bus_message_read)              \
    X(sd_bus_message_skip)              \
    X(sd_bus_message_exit_container)    \
    X(sd_bus_error_set)                 \
    X(sd_bus_error_free)                \
    X(sd_bus_call)                      \
    X(sd_bus_close)                     \
    X(sd_bus_message_get_member)        \
    X(sd_bus_message_new_signal)        \
    X(sd_bus_call_method)               \
    X(sd_bus_object_vtable_format)

namespace velmora::libsystemd {

struct Api {
    // The ABI of every libsystemd since sd-bus became public (v221).
    static constexpr const char* file = "libsystemd.so.0";
    static constexpr std::string_view failure_prefix = "libsystemd could not be loaded";
    VELMORA_LIBRARY_TABLE(VELMORA_SD_BUS_FUNCTIONS)
};

// Opens the library on the first call (any thread); whether it can be used.
[[nodiscard]] inline Result<void> load() { return opened_library<Api>().status(); }
// Its functions, once load() has succeeded.
inline const Api& api() noexcept { return opened_library<Api>().api(); }

// The first entry of an object table, as SD_BUS_VTABLE_START makes it but
// with the format variable taken from the opened library.
inline sd_bus_vtable vtable_start() {
    sd_bus_vtable start{};
    start.type = _SD_BUS_VTABLE_START;
    start.flags = 0;
    start.x.start.element_size = sizeof(sd_bus_vtable);
    start.x.start.features = _SD_BUS_VTABLE_PARAM_NAMES;
    start.x.start.vtable_format_reference = api().sd_bus_object_vtable_format;
    return start;
}

// Runs a callback's body for sd-bus, which is C: nothing may unwind into it,
// so an exception becomes a negative errno, which sd-bus turns into an error
// reply: -ENOMEM for a failed allocation, -EIO for anything else.
template <typename Body>
int guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    } catch (...) {
        return -EIO;
    }
}

// The C entry points that object tables, matches and calls hand to sd-bus,
// each made from a body that may throw. Every callback we give sd-bus is one
// of these, so a new entry cannot forget the guard.
//   method: a method call, a match's message, an asynchronous call's answer
template <auto Body>
int guarded_method(sd_bus_message* m, void* userdata, sd_bus_error* error) noexcept {
    return guarded([&] { return Body(m, userdata, error); });
}
//   property: a property's getter (the message is the reply) or setter (the value)
template <auto Body>
int guarded_property(sd_bus* bus, const char* path, const char* interface, const char* property,
                     sd_bus_message* message, void* userdata, sd_bus_error* error) noexcept {
    return guarded([&] { return Body(bus, path, interface, property, message, userdata, error); });
}
//   find: whether a fallback table serves an object
template <auto Body>
int guarded_find(sd_bus* bus, const char* path, const char* interface, void* userdata, void** found,
                 sd_bus_error* error) noexcept {
    return guarded([&] { return Body(bus, path, interface, userdata, found, error); });
}

}  // namespace velmora::libsystemd
