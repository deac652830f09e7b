// The agent's one shared cell: the current View with its serial, the engine's
// inbox, the notice sink into the main loop, and the two stop atomics.
// Made once by the agent at start and shared by std::shared_ptr.
//
// Lock order: `notice_sink` before the sink's own sender mutex; the `latest`
// lock is never held while the sink runs; the log lock is always last.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "home/paths.h"
#include "status/messages.h"
#include "status/records.h"

namespace velmora {

struct Snapshot {
    std::uint64_t serial = 0;
    View view;
};

using NoticeSink = std::function<void(std::optional<Notice>)>;

class SharedStatus {
public:
    SharedStatus(BaseDir base, View first_view, EngineChannel::Sender engine_inbox);

    const BaseDir base;
    std::atomic<std::int32_t> child_pid{0};
    // The start time (/proc stat ticks) of the process in `child_pid`, stored
    // before the pid, so the quit path never stops a reused pid.
    std::atomic<std::uint64_t> child_start_time{0};
    std::atomic<bool> quitting{false};

    // Returns as soon as the serial is above `after`, or when `limit` has
    // passed; the returned serial may equal or lie below `after`.
    Snapshot wait_for_newer(std::uint64_t after, std::chrono::nanoseconds limit) const;
    Snapshot snapshot() const;

    // The publish rule: `change` edits a copy of the View under the lock; the
    // copy replaces the stored View (serial + 1, waiters woken) only when it
    // differs. Returns whether it did. `change` must not block or log.
    bool publish(const std::function<void(View&)>& change);

    void set_tray(bool shown);

    // Hands a command to the engine; dropped when the engine has gone.
    void post(EngineCommand command);
    // Makes the engine run a pass now (it then sees `quitting`).
    void wake_engine();

    // Calls the notice sink with `notice`, holding the sink lock; no sink: dropped.
    void deliver(std::optional<Notice> notice);
    void install_notice_sink(NoticeSink sink);

private:
    mutable std::mutex latest_lock_;
    mutable std::condition_variable changed_;
    std::uint64_t serial_ = 1;  // guarded by latest_lock_
    View view_;                 // guarded by latest_lock_

    std::mutex inbox_lock_;
    EngineChannel::Sender engine_inbox_;  // guarded by inbox_lock_

    std::mutex sink_lock_;
    NoticeSink notice_sink_;  // guarded by sink_lock_
};

}  // namespace velmora
