// Whether the desktop wants dark windows, and a thread that follows it.
#pragma once

#include <atomic>
#include <memory>

#include "gui/window/frame_io.h"

namespace velmora {

bool detect_dark_mode();

// Starts the theme thread: re-checks every 3 s and repaints only on a change.
void watch_theme(std::shared_ptr<std::atomic<bool>> dark, RepaintRequest repaint);

}  // namespace velmora
