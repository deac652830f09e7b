// The state of a window process, owned by its UI thread. The latest View and
// the lost and dark flags are shared with the poller and theme threads.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "gui/window/controls.h"
#include "gui/window/frame_io.h"
#include "gui/window/text_layouts.h"
#include "gui/window/window_kind.h"
#include "home/paths.h"
#include "ipc/control_client.h"
#include "status/records.h"

namespace velmora {

class A11yBridge;  // gui/window/a11y/a11y_bridge.h

// The latest View from the agent; the window's only lock.
struct SharedView {
    std::mutex mutex;
    std::optional<View> view;
    std::uint64_t serial = 0;  // the agent's serial of `view`; 0 before one came from the agent
};

enum class ConfirmDialog : std::uint8_t { Disconnect, Remove };

struct AgentTexture {
    Texture texture;
    bool tinted = false;  // whitened at load, drawn in the text colour
};

struct WindowIcons {
    std::map<std::string, AgentTexture, std::less<>> agents;
    Texture mark;
    Texture photo;
};

struct WindowApp {
    std::optional<WindowIcons> icons;
    BaseDir base;
    std::optional<std::string> screenshot_path;
    std::int32_t frame_count = 0;
    std::uint64_t drawn_serial = 0;  // the serial of the View the last frame drew
    std::chrono::steady_clock::time_point opened_at;
    std::shared_ptr<SharedView> view = std::make_shared<SharedView>();
    std::shared_ptr<std::atomic<bool>> lost = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> dark = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<ControlClient> control;
    float width = 340;
    float last_height = 420;
    bool settings_open = false;
    bool focus_seen = false;
    WindowKind kind = WindowKind::Home;
    std::optional<ConfirmDialog> dialog;
    // The controls drawn in the last frame and the keyboard focus.
    Controls controls;
    // The texts drawn in the last frame, laid out.
    TextLayouts texts;
    // The window on the accessibility bus; none in tests and when its
    // thread could not start.
    std::shared_ptr<A11yBridge> a11y;
};

}  // namespace velmora
