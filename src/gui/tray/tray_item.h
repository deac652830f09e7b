// The tray icon on the session bus: a StatusNotifierItem at
// /StatusNotifierItem, its menu being TrayMenu. Every answer is read from the
// model under its lock.
#pragma once

#include <array>

#include <systemd/sd-bus.h>

#include "gui/bus.h"
#include "gui/tray/tray_model.h"

namespace velmora {

class TrayItem {
public:
    TrayItem() = default;
    TrayItem(const TrayItem&) = delete;
    TrayItem& operator=(const TrayItem&) = delete;

    // Exports the item of `cell` on `bus` into `slot`; a negative errno when
    // it cannot. This object and the cell stay where they are while exported.
    int export_on(sd_bus* bus, TrayModelCell& cell, bus::Slot& slot);

    // The signals of what `changes` says changed in the item (the menu's are
    // TrayMenu's). The caller holds the cell's lock.
    static void announce(sd_bus* bus, const SyncTray& model, const TrayChanges& changes, bus::SignalFailures& failed);

private:
    std::array<sd_bus_vtable, 25> table_{};
};

}  // namespace velmora
