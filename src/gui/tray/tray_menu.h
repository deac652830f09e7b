// The tray's menu on the session bus: com.canonical.dbusmenu at /MenuBar.
// Every answer is read from the model under its lock; a click runs the
// model's action after the answer has gone.
#pragma once

#include <array>

#include <systemd/sd-bus.h>

#include "gui/bus.h"
#include "gui/tray/tray_model.h"

namespace velmora {

inline constexpr const char* tray_menu_path = "/MenuBar";

class TrayMenu {
public:
    TrayMenu() = default;
    TrayMenu(const TrayMenu&) = delete;
    TrayMenu& operator=(const TrayMenu&) = delete;

    // Exports the menu of `cell` on `bus` into `slot`; a negative errno when
    // it cannot. This object and the cell stay where they are while exported.
    int export_on(sd_bus* bus, TrayModelCell& cell, bus::Slot& slot);

    // The label changed: a new revision, and the signals that tell hosts.
    // The caller holds the cell's lock.
    static void announce_label(sd_bus* bus, TrayModelCell& cell, bus::SignalFailures& failed);

private:
    std::array<sd_bus_vtable, 15> table_{};
};

}  // namespace velmora
