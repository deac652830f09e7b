/*
 * Wraps a main-loop sender in one shared GuardedSender, so every copy of the returned callable
 * sends through that sender.
 */
#include "main/notice_sink.h"

#include <memory>

namespace velmora {

NoticeSink make_notice_sink(AppEventChannel::Sender sender) {
    auto own = std::make_shared<GuardedSender>(std::move(sender));
    return [own](std::optional<Notice> notice) {
        if (notice)
            send_app_event(*own, app_event::Notify{std::move(*notice)});
        else
            send_app_event(*own, app_event::ShowSetup{});
    };
}

}  // namespace velmora
