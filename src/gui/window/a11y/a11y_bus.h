// The accessibility bridge's exchange with the buses: where the
// accessibility bus is, the registry's Embed call that makes the window's
// objects known, and the events that tell clients what changed. Bus thread
// only.
#pragma once

#include <optional>
#include <string>

#include <systemd/sd-bus.h>

#include "gui/bus.h"
#include "gui/window/a11y/a11y_objects.h"
#include "gui/window/a11y/a11y_tree.h"

namespace velmora {

class A11yExchange;

// The accessibility bus's address: AT_SPI_BUS_ADDRESS when set, else the
// session bus's answer to org.a11y.Bus.GetAddress within its limit. None
// when there is no such bus, or the bridge is stopped meanwhile.
[[nodiscard]] std::optional<std::string> accessibility_bus_address(A11yExchange& exchange);

// Asks the registry to embed the application; its answer, when one comes,
// names the objects' parent. The call stays in flight as long as `call`.
int embed(sd_bus* bus, A11yObjects& objects, bus::Slot& call);

// Makes `next` what the objects show, telling clients what changed.
void apply_snapshot(sd_bus* bus, A11yObjects& objects, a11y::Snapshot next, bus::SignalFailures& failed);

}  // namespace velmora
