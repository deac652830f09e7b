// What a click in a window does beyond the window itself: opens a page, or
// sends one command to the agent on the window's own connection.
#pragma once

#include <string_view>

#include "gui/window/window_app.h"
#include "status/json.h"

namespace velmora {

void run_action(WindowApp& app, std::string_view id);
void send_command(WindowApp& app, std::string_view command);
void send_request(WindowApp& app, const Json& request);

}  // namespace velmora
