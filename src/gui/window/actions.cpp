/*
 * Turns a window action id into opening a page, or into a JSON command sent to the agent over a
 * connection kept in the app and reopened only when needed.
 */
#include "gui/window/actions.h"

#include <nlohmann/json.hpp>

#include "home/paths.h"
#include "ipc/control_client.h"
#include "ipc/socket_path.h"
#include "procs/open_url.h"

namespace velmora {

void run_action(WindowApp& app, std::string_view id) {
    if (id == "download") {
        (void)xdg_open(download_page_url());
    } else if (id == "open-velmora") {
        (void)xdg_open(hosted_app_url());
    } else {
        send_command(app, id);
    }
}

void send_command(WindowApp& app, std::string_view command) { send_request(app, Json{{"cmd", command}}); }

void send_request(WindowApp& app, const Json& request) {
    if (!app.control) {
        auto connected = connect_control_socket(control_socket_path(app.base));
        if (!connected) return;  // no agent: this action is lost, the next one tries again
        app.control = std::move(*connected);
    }
    // A failed exchange clears the kept connection, so the next request reconnects instead of
    // reusing a broken one.
    if (!control_request(*app.control, request)) app.control.reset();
}

}  // namespace velmora
