// Messages to the agent's main loop.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "util/channel.h"

namespace velmora {

// A desktop notice's text; show_notice passes the title and body as notify-send's last two
// arguments.
struct Notice {
    std::string title;
    std::string body;
};

namespace app_event {
struct ShowSetup {};
struct ShowPanel {
    // Where the panel should appear as (x, y); when empty, window_args adds no --at argument.
    std::optional<std::pair<int, int>> position;
};
struct ShowWindow {};
struct Notify {
    Notice notice;
};
struct Quit {};
}  // namespace app_event

using AppEvent = std::variant<app_event::ShowSetup, app_event::ShowPanel, app_event::ShowWindow,
                              app_event::Notify, app_event::Quit>;
using AppEventChannel = Channel<AppEvent>;

}  // namespace velmora
