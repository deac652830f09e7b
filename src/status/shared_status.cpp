/*
 * Keeps the published View and its serial under one mutex and condition variable, with separate
 * mutexes for the engine inbox and the notice sink. Writers go through publish; readers take
 * snapshot or block in wait_for_newer until the serial passes theirs.
 */
#include "status/shared_status.h"

namespace velmora {

SharedStatus::SharedStatus(BaseDir base_dir, View first_view, EngineChannel::Sender engine_inbox)
    : base(std::move(base_dir)), view_(std::move(first_view)), engine_inbox_(std::move(engine_inbox)) {}

Snapshot SharedStatus::wait_for_newer(std::uint64_t after, std::chrono::nanoseconds limit) const {
    std::unique_lock guard(latest_lock_);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The predicate rechecks serial_ after each wakeup, so a spurious wakeup does not end the wait
    // before the deadline.
    changed_.wait_until(guard, deadline, [&] { return serial_ > after; });
    return Snapshot{serial_, view_};
}

Snapshot SharedStatus::snapshot() const {
    std::lock_guard guard(latest_lock_);
    return Snapshot{serial_, view_};
}

bool SharedStatus::publish(const std::function<void(View&)>& change) {
    {
        std::lock_guard guard(latest_lock_);
        View copy = clone_view(view_);
        change(copy);
        // Returning before ++serial_ keeps waiters asleep for edits that change nothing, e.g.
        // set_tray(true) while tray is already true.
        if (copy == view_) return false;
        view_ = std::move(copy);
        ++serial_;
    }
    // Notified after the lock is released, so woken waiters can take it at once.
    changed_.notify_all();
    return true;
}

void SharedStatus::set_tray(bool shown) {
    publish([shown](View& v) { v.tray = shown; });
}

void SharedStatus::post(EngineCommand command) {
    std::lock_guard guard(inbox_lock_);
    engine_inbox_.send(std::move(command));
}

void SharedStatus::wake_engine() {
    std::lock_guard guard(inbox_lock_);
    engine_inbox_.wake();
}

void SharedStatus::deliver(std::optional<Notice> notice) {
    std::lock_guard guard(sink_lock_);
    if (notice_sink_) notice_sink_(std::move(notice));
}

void SharedStatus::install_notice_sink(NoticeSink sink) {
    std::lock_guard guard(sink_lock_);
    notice_sink_ = std::move(sink);
}

}  // namespace velmora
