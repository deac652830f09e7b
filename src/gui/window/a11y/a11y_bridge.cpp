/*
 * Implements the exchange that the UI thread and the accessibility bus thread share, and starts
 * and stops that thread. The UI thread writes snapshots, window moves and the stop flag under the
 * exchange's mutex, then signals the eventfd. The bus thread, in serve, clears that signal, copies
 * out any fresh snapshot and turns it into events. Clicks flow the other way through a bounded
 * queue that the UI thread drains one per frame. The bridge owns the thread; its destructor sets
 * the stop flag and then joins.
 */
#include "gui/window/a11y/a11y_bridge.h"

#include <string>

#include "gui/bus.h"
#include "gui/sd_bus_api.h"
#include "gui/window/a11y/a11y_bus.h"
#include "gui/window/a11y/a11y_objects.h"
#include "log/log.h"
#include "util/thread_start.h"

namespace velmora {

using libsystemd::api;
using namespace a11y;

// ---- the exchange ----

void A11yExchange::wake() { bus::wake(wake_.get()); }

// An equal snapshot is dropped, so an unchanged frame neither wakes the bus thread nor causes
// events. The wake happens after the lock is released.
void A11yExchange::publish(Snapshot snapshot) {
    {
        std::lock_guard lock(mutex_);
        if (snapshot == latest_) return;
        latest_ = std::move(snapshot);
        fresh_ = true;
    }
    wake();
}

// Edits only the position held in latest_ and marks it fresh, so the bus thread's next take gets
// the tree as drawn with the new place. A move to the same place does nothing.
void A11yExchange::move_window(int x, int y) {
    {
        std::lock_guard lock(mutex_);
        if (latest_.window_x == x && latest_.window_y == y) return;
        latest_.window_x = x;
        latest_.window_y = y;
        fresh_ = true;
    }
    wake();
}

// Hands out one click per call, and 0 when none waits. When more remain, the repaint request asks
// for another frame, so the rest do not sit until something else draws.
ImGuiID A11yExchange::take_action() {
    ImGuiID id = 0;
    bool more = false;
    {
        std::lock_guard lock(mutex_);
        if (actions_.empty()) return 0;
        id = actions_.front();
        actions_.pop_front();
        more = !actions_.empty();
    }
    if (more && repaint_) repaint_();
    return id;
}

// With max_waiting_actions at 8 and eight clicks waiting, a ninth is refused and this returns
// false. The repaint is requested outside the lock.
bool A11yExchange::queue_action(ImGuiID id) {
    {
        std::lock_guard lock(mutex_);
        if (actions_.size() >= max_waiting_actions) return false;
        actions_.push_back(id);
    }
    if (repaint_) repaint_();
    return true;
}

// The eventfd is cleared before fresh_ is read, so a publish that lands after the clear signals it
// again. The caller gets a copy, and latest_ stays for move_window to edit.
std::optional<Snapshot> A11yExchange::take_snapshot() {
    bus::clear_wake(wake_.get());
    std::lock_guard lock(mutex_);
    if (!fresh_) return std::nullopt;
    fresh_ = false;
    return latest_;
}

bool A11yExchange::stop_requested() const {
    std::lock_guard lock(mutex_);
    return stop_;
}

// The flag is set before the wake, so the woken thread sees it. Both waits on the bus thread, the
// address look-up and serve's loop, watch this eventfd and check the flag.
void A11yExchange::request_stop() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake();
}

// ---- the bus thread ----

namespace {

// The bus thread: owns the connection to the accessibility bus and the
// objects on it; shares only the exchange with the UI thread.
void serve(A11yExchange& exchange) {
    // Without libsystemd the thread simply ends, and the window runs without accessibility.
    if (!libsystemd::load()) return;
    const auto address = accessibility_bus_address(exchange);
    // A stop that arrives during the address look-up ends the thread here, before any connection
    // is opened.
    if (!address || exchange.stop_requested()) return;
    // Closed without a flush: a stuck bus must not hold the window's end.
    const auto connection = bus::open_bus(*address, "velmora-a11y", bus::OnClose::drop);
    if (!connection) return;
    const bus::Bus& b = *connection;
    const char* unique = nullptr;
    // Every reference to these objects carries the unique name, so without it nothing is exported.
    if (api().sd_bus_get_unique_name(b.get(), &unique) < 0 || unique == nullptr) return;
    // Made after the connection, so their slots go before it.
    A11yObjects objects(exchange, unique);
    bus::Slot embed_call;
    bus::SignalFailures signal_failures{"The accessibility bridge", [](const std::string& text) { log_app(text); }};
    // A snapshot published before export becomes the objects' first state directly, with no change
    // events.
    if (auto first = exchange.take_snapshot()) objects.current = std::move(*first);
    // Embed is sent only after the objects are exported, so they already answer when the
    // registry's reply or calls arrive.
    if (objects.export_on(b.get()) < 0 || embed(b.get(), objects, embed_call) < 0) return;
    // Each turn checks the stop flag first, then turns any fresh snapshot into events, then waits
    // again.
    bus::serve(b, exchange.wake_fd(), [&] {
        if (exchange.stop_requested()) return bus::Turn::end();
        if (auto next = exchange.take_snapshot()) apply_snapshot(b.get(), objects, std::move(*next), signal_failures);
        return bus::Turn::wait();
    });
}

}  // namespace

// Without an eventfd, or if the thread cannot start, the result is null.
std::shared_ptr<A11yBridge> A11yBridge::start(RepaintRequest repaint) {
    auto wake = bus::make_wake_fd();
    if (!wake) return nullptr;
    auto exchange = std::make_shared<A11yExchange>(std::move(*wake), std::move(repaint));
    auto bridge = std::make_shared<A11yBridge>(exchange);
    auto thread = try_start_thread([exchange] {
        // Whatever goes wrong here only takes the window off the bus; the
        // log says what it was.
        run_logging_escapes("The accessibility bridge", [&] { serve(*exchange); });
    });
    // The bridge receives its thread handle only after a successful start, so a bridge dropped
    // here has no joinable thread.
    if (!thread) return nullptr;
    bridge->thread_ = std::move(*thread);
    return bridge;
}

A11yBridge::~A11yBridge() {
    exchange_->request_stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace velmora
