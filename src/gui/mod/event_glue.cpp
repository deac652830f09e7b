#include "gui/mod/event_glue.h"

namespace velmora {

void send_app_event(GuardedSender& target, AppEvent event) {
    std::lock_guard guard(target.lock);
    target.sender.send(std::move(event));
}

void request_panel(GuardedSender& target) { send_app_event(target, app_event::ShowPanel{}); }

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
