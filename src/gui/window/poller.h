// The window's state poller: long-polls `state` on a connection of its own
// and keeps the latest View; sets `lost` when the agent has gone.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>

#include "gui/window/frame_io.h"
#include "gui/window/window_app.h"

namespace velmora {

// The pause after each failed attempt before the next one.
inline constexpr std::chrono::milliseconds poll_retry_pause{500};

// The poller thread's body; returns once `lost` has been set, after eleven
// failed attempts in a row (a connection refused, a request that failed, a
// reply that is no View), or after an unexpected error, which is logged.
// A new connection starts again from serial 0. A repaint is requested for
// each new View and once when lost.
void poll_state_for_window(const std::filesystem::path& socket, std::shared_ptr<SharedView> view,
                           std::shared_ptr<std::atomic<bool>> lost, RepaintRequest repaint);

// What a poller took from the agent: every reply, and those of them it
// parsed and decoded. Counted for tests, which own it and outlive the poller.
struct PollerCounts {
    std::atomic<int> replies{0};
    std::atomic<int> decoded{0};
};

// The same with another pause between failures, and counts when given, for
// tests.
void poll_state_for_window(const std::filesystem::path& socket, std::shared_ptr<SharedView> view,
                           std::shared_ptr<std::atomic<bool>> lost, RepaintRequest repaint,
                           std::chrono::milliseconds retry_pause, PollerCounts* counts = nullptr);

}  // namespace velmora
