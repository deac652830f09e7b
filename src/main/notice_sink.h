// The notice sink that SharedStatus calls: it hands the main loop a Notify,
// or ShowSetup for an empty notice, through a sender of its own.
#pragma once

#include "status/messages.h"
#include "status/shared_status.h"

namespace velmora {

// The callable stored in SharedStatus's notice sink: no notice sends
// ShowSetup, a notice sends Notify. It owns its sender and mutex.
NoticeSink make_notice_sink(AppEventChannel::Sender sender);

}  // namespace velmora
