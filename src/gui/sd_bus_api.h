// sd-bus, the D-Bus client of libsystemd, opened on first use instead of by
// the dynamic loader at start-up: only the window processes (their theme
// check) and the agent's tray talk D-Bus, and the short command-line roles
// must not map libsystemd and what it brings. The types are sd-bus's own,
// from <systemd/sd-bus.h>, needed at build time only. See
// util/dynamic_library.h.
#pragma once

#include <string>
#include <string_view>

#include <systemd/sd-bus.h>

#include "util/dynamic_library.h"
#include "util/result.h"

// Every sd-bus function the program calls.
#define VELMORA_SD_BUS_FUNCTIONS(X)   \
    X(sd_bus_open_user)               \
    X(sd_bus_close_unref)             \
    X(sd_bus_process)                 \
    X(sd_bus_wait)                    \
    X(sd_bus_message_new_method_call) \
    X(sd_bus_message_append_basic)    \
    X(sd_bus_message_unref)           \
    X(sd_bus_call_async)              \
    X(sd_bus_slot_unref)              \
    X(sd_bus_message_is_method_error) \
    X(sd_bus_message_peek_type)       \
    X(sd_bus_message_enter_container) \
    X(sd_bus_message_read_basic)

namespace velmora::libsystemd {

struct Api {
    // The ABI of every libsystemd since sd-bus became public (v221).
    static constexpr const char* file = "libsystemd.so.0";
    static constexpr std::string_view failure_prefix = "libsystemd could not be loaded";
    VELMORA_LIBRARY_TABLE(VELMORA_SD_BUS_FUNCTIONS)
};

// Opens the library on the first call (any thread); whether it can be used.
inline Result<void> load() { return opened_library<Api>().status(); }
// Its functions, once load() has succeeded.
inline const Api& api() noexcept { return opened_library<Api>().api(); }

}  // namespace velmora::libsystemd
