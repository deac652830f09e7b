// libxcb, opened on first use instead of by the dynamic loader at start-up:
// the agent talks to the X server only when asked to show a window that is
// already open, and the short command-line roles must not map it. XCB
// rather than Xlib because the agent is long-lived: XCB reports a failed
// request or a lost connection as a value, where Xlib's default handlers
// end the process and its own ones are process-wide. The types are XCB's,
// from <xcb/xcb.h>, needed at build time only. See util/dynamic_library.h.
#pragma once

#include <string_view>

#include <xcb/xcb.h>

#include "util/dynamic_library.h"
#include "util/result.h"

// Every XCB function the program calls.
#define VELMORA_XCB_FUNCTIONS(X)     \
    X(xcb_connect)                   \
    X(xcb_connection_has_error)      \
    X(xcb_disconnect)                \
    X(xcb_get_setup)                 \
    X(xcb_setup_roots_iterator)      \
    X(xcb_screen_next)               \
    X(xcb_intern_atom)               \
    X(xcb_intern_atom_reply)         \
    X(xcb_get_property)              \
    X(xcb_get_property_reply)        \
    X(xcb_get_property_value)        \
    X(xcb_get_property_value_length) \
    X(xcb_send_event_checked)        \
    X(xcb_request_check)

namespace velmora::libxcb {

struct Api {
    static constexpr const char* file = "libxcb.so.1";
    static constexpr std::string_view failure_prefix = "libxcb could not be loaded";
    VELMORA_LIBRARY_TABLE(VELMORA_XCB_FUNCTIONS)
};

inline Result<void> load() { return opened_library<Api>().status(); }
inline const Api& api() noexcept { return opened_library<Api>().api(); }

}  // namespace velmora::libxcb
