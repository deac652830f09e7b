// The tray icon and its menu, as a StatusNotifierItem on the session bus.
#pragma once

#include <chrono>
#include <memory>
#include <set>
#include <string>

#include "status/messages.h"
#include "status/shared_status.h"

namespace velmora {

class TrayHandle {
public:
    virtual ~TrayHandle() = default;
    // Asks the tray to leave the session bus; does not wait.
    virtual void shutdown() = 0;
    // Whether the tray's service has ended without being asked to (the bus
    // dropped its connection): the icon is gone and a new tray is needed.
    virtual bool ended() const = 0;
};

// The causes of "No tray: {}" already in the log: each is logged once, not
// at every retry.
class TrayFailureLog {
public:
    // Logs "No tray: {cause}" unless this cause was logged before.
    void report(const std::string& cause);

private:
    std::set<std::string> logged_;
};

// Starts the tray: the item on the session bus, its service thread and the
// follower of `status`. None (after logging why) when no StatusNotifierItem
// host takes it. Blocks the calling thread for at most a few seconds.
std::unique_ptr<TrayHandle> spawn_tray(std::shared_ptr<SharedStatus> status, AppEventChannel::Sender events,
                                       TrayFailureLog& failures);

// Keeps the tray's view of the status: waits up to `limit` for a newer View
// and pushes its phase and detail whenever they differ from what it pushed
// last, until the service's update channel closes. Its own thread.
class TrayUpdates;
void follow_state_for_tray(std::shared_ptr<TrayUpdates> updates, std::shared_ptr<SharedStatus> status,
                           std::chrono::nanoseconds limit = std::chrono::seconds(30));

class TrayHostWatch;

// The agent's attempts to start the tray (main thread only): spawn_tray with
// its failure log and, while there is no tray, a watch on the session bus
// for a StatusNotifierWatcher coming up, so that the next try need not wait.
class TrayStarter {
public:
    explicit TrayStarter(std::shared_ptr<SharedStatus> status);
    TrayStarter(TrayStarter&&) noexcept;
    ~TrayStarter();

    std::unique_ptr<TrayHandle> start(AppEventChannel::Sender events);
    // Whether a watcher has come onto the bus since the last try; does not
    // block. True once for each appearance.
    bool watcher_appeared();

private:
    std::shared_ptr<SharedStatus> status_;
    TrayFailureLog failures_;
    std::unique_ptr<TrayHostWatch> watch_;
};

}  // namespace velmora
