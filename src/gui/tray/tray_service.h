// The tray on the session bus: a StatusNotifierItem at /StatusNotifierItem
// with its menu as com.canonical.dbusmenu at /MenuBar, on a private
// connection, registered with org.kde.StatusNotifierWatcher. The model is
// read and its actions run under one lock; the follower changes it only
// through the update channel, which the service thread applies.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "gui/tray/tray_model.h"
#include "status/records.h"
#include "util/result.h"
#include "util/unique_fd.h"

namespace velmora {

inline constexpr const char* sni_watcher_name = "org.kde.StatusNotifierWatcher";

// The service's update channel: the latest phase and detail for it to show,
// and the request to leave the bus. It closes when the service has ended.
class TrayUpdates {
public:
    [[nodiscard]] static Result<std::shared_ptr<TrayUpdates>> make();
    explicit TrayUpdates(UniqueFd wake) : wake_(std::move(wake)) {}

    // Any thread. Replaces what is waiting (the service shows only the
    // latest); false once the channel has closed.
    bool push(Phase phase, std::optional<std::string> detail);
    // Any thread; does not wait.
    void request_shutdown();
    bool is_open() const;

    struct Taken {
        std::optional<std::pair<Phase, std::optional<std::string>>> state;
        bool shutdown = false;
    };
    // Service thread: takes what waits and clears the wake-up.
    Taken take();
    // Service thread, once it has left the bus.
    void close();
    // Readable while something waits.
    int wake_fd() const { return wake_.get(); }

private:
    void wake();

    mutable std::mutex lock_;
    std::optional<std::pair<Phase, std::optional<std::string>>> state_;  // guarded by lock_
    bool shutdown_ = false;                                              // guarded by lock_
    bool closed_ = false;                                                // guarded by lock_
    UniqueFd wake_;                                                      // an eventfd
};

class TrayService {
public:
    // On the calling thread: connects, exports the item and its menu, takes
    // a bus name and registers with the watcher, answering the desktop's
    // calls meanwhile; returns once the watcher has answered. The error is
    // why there is no tray. Every call on the bus has its own short limit.
    [[nodiscard]] static Result<std::unique_ptr<TrayService>> start(std::unique_ptr<SyncTray> model,
                                                                    std::shared_ptr<TrayUpdates> updates);
    ~TrayService();
    TrayService(const TrayService&) = delete;
    TrayService& operator=(const TrayService&) = delete;

    // The service thread (owns this object): answers the desktop, applies
    // updates, registers again with every new watcher; returns at shutdown
    // or when the connection is lost (which it logs), having left the bus
    // and closed the update channel.
    void run();

    struct Impl;

private:
    explicit TrayService(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora
