// The window's state poller: long-polls `state` on a connection of its own
// and keeps the latest View; sets `lost` when the agent has gone.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>

#include "gui/window/frame_io.h"
#include "gui/window/window_app.h"

namespace velmora {

// The poller thread's body; returns once `lost` has been set.
void poll_state_for_window(const std::filesystem::path& socket, std::shared_ptr<SharedView> view,
                           std::shared_ptr<std::atomic<bool>> lost, RepaintRequest repaint);

}  // namespace velmora
