// What a click in a window does beyond the window itself: opens a page, or
// sends one command to the agent on the window's own connection. UI thread;
// an exchange blocks it for as long as the agent takes to answer (at most the
// connection's 5 s receive limit). Nothing is reported: the next View shows
// the effect.
#pragma once

#include <string_view>

#include "gui/window/window_app.h"
#include "status/json.h"

namespace velmora {

// "download" opens the download page, "open-velmora" the hosted app, with
// xdg-open; any other id goes to the agent as a command of that name.
void run_action(WindowApp& app, std::string_view id);
// Sends {"cmd": command}.
void send_command(WindowApp& app, std::string_view command);
// Sends `request` as one line on `app.control`, connecting first when there is
// none; the reply is dropped. Any failure drops the connection (the next
// request opens a new one) and the request with it.
void send_request(WindowApp& app, const Json& request);

}  // namespace velmora
