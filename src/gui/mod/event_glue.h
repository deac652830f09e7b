// How other threads hand an AppEvent to the main loop: each producer owns a
// sender clone behind its own mutex, held for exactly one send.
#pragma once

#include <memory>
#include <mutex>

#include "main/events.h"
#include "status/shared_status.h"

namespace velmora {

struct GuardedSender {
    explicit GuardedSender(AppEventChannel::Sender s) : sender(std::move(s)) {}
    std::mutex lock;
    AppEventChannel::Sender sender;  // guarded by `lock`
};

// Sends under the mutex; a send to a main loop that has gone is dropped.
void send_app_event(GuardedSender& target, AppEvent event);

// The control command `panel`: ShowPanel without a position.
void request_panel(GuardedSender& target);

// The callable stored in SharedStatus's notice sink: no notice sends
// ShowSetup, a notice sends Notify. It owns its sender and mutex.
NoticeSink make_notice_sink(AppEventChannel::Sender sender);

}  // namespace velmora
