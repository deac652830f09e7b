// The window's objects on the accessibility bus, as AT-SPI clients read
// them: the application at the root, its frame and one object per control
// (fallback tables under object_prefix), and an empty cache. Every answer is
// made from the latest snapshot the bus thread has taken; that thread alone
// touches this.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <systemd/sd-bus.h>

#include "gui/bus.h"
#include "gui/window/a11y/a11y_tree.h"

namespace velmora {

class A11yExchange;

inline constexpr const char* a11y_null_path = "/org/a11y/atspi/null";

class A11yObjects {
public:
    A11yObjects(A11yExchange& exchange, std::string unique_name)
        : exchange(exchange), unique_name(std::move(unique_name)) {}
    A11yObjects(const A11yObjects&) = delete;
    A11yObjects& operator=(const A11yObjects&) = delete;

    // Exports every object on `bus`; a negative errno when one cannot be.
    // They leave the bus with this object, which must go before the
    // connection and stay where it is until then.
    int export_on(sd_bus* bus);

    A11yExchange& exchange;         // where DoAction's clicks go
    const std::string unique_name;  // the connection's: every reference names it
    a11y::Snapshot current;         // what every answer is made from
    std::string parent_name;        // the registry's, once it has embedded us
    std::string parent_path = a11y_null_path;
    std::int32_t application_id = 0;  // the registry's number for us

private:
    std::array<sd_bus_vtable, 19> accessible_table_{};
    std::array<sd_bus_vtable, 8> application_table_{};
    std::array<sd_bus_vtable, 11> component_table_{};
    std::array<sd_bus_vtable, 9> action_table_{};
    std::array<sd_bus_vtable, 3> cache_table_{};
    std::vector<bus::Slot> slots_;
};

}  // namespace velmora
