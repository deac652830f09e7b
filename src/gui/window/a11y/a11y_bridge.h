// The window on the accessibility bus, so that screen readers see its
// controls: a thread of its own asks the session bus for the accessibility
// bus's address (org.a11y.Bus), connects there, exports the application, its
// frame and one object per control, and registers the application with the
// accessibility registry. Without an accessibility bus it quietly ends.
//
// The UI thread hands over a snapshot of the tree after each frame it draws
// anyway and the window's new place when it moves without a frame, and it
// takes the clicks that clients asked for; none of this waits on the bus.
// The bus thread answers every call from the latest snapshot it has taken
// and tells clients what changed.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "gui/window/a11y/a11y_tree.h"
#include "gui/window/frame_io.h"
#include "util/unique_fd.h"

namespace velmora {

// What the UI thread and the bus thread share.
class A11yExchange {
public:
    explicit A11yExchange(UniqueFd wake, RepaintRequest repaint)
        : wake_(std::move(wake)), repaint_(std::move(repaint)) {}

    // UI thread: the tree as last drawn; wakes the bus thread when it differs.
    void publish(a11y::Snapshot snapshot);
    // UI thread: the window's inner top-left corner on the screen, in pixels,
    // when it moved after its last frame; the tree is otherwise as drawn.
    // Wakes the bus thread when the place differs.
    void move_window(int x, int y);
    // UI thread: the next click asked for, or 0; asks for another frame when
    // more are waiting.
    ImGuiID take_action();

    // Bus thread: queues a click and asks for a frame; false when too many
    // are already waiting.
    [[nodiscard]] bool queue_action(ImGuiID id);
    // Bus thread: the snapshot published since the last take, if any.
    std::optional<a11y::Snapshot> take_snapshot();
    bool stop_requested() const;

    // The thread that owns the bridge.
    void request_stop();
    int wake_fd() const { return wake_.get(); }

    // Clicks waiting at most; a client that floods DoAction is told false.
    static constexpr std::size_t max_waiting_actions = 8;

private:
    void wake();

    mutable std::mutex mutex_;
    // Guarded by mutex_: written by the UI thread (publish, move_window),
    // copied out by the bus thread, which answers from its own copy.
    a11y::Snapshot latest_;
    bool fresh_ = false;           // guarded by mutex_: latest_ not taken yet
    std::deque<ImGuiID> actions_;  // guarded by mutex_
    bool stop_ = false;            // guarded by mutex_
    UniqueFd wake_;                // an eventfd; readable while the bus thread has something to do
    RepaintRequest repaint_;
};

class A11yBridge {
public:
    // Starts the bus thread; null when the thread could not start (the
    // window then runs without it). Never waits on a bus.
    static std::shared_ptr<A11yBridge> start(RepaintRequest repaint);
    ~A11yBridge();  // stops the bus thread and waits for it
    A11yBridge(const A11yBridge&) = delete;
    A11yBridge& operator=(const A11yBridge&) = delete;

    A11yExchange& exchange() { return *exchange_; }

    explicit A11yBridge(std::shared_ptr<A11yExchange> exchange) : exchange_(std::move(exchange)) {}

private:
    std::shared_ptr<A11yExchange> exchange_;
    std::thread thread_;
};

}  // namespace velmora
