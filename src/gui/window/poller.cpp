#include "gui/window/poller.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "ipc/control_client.h"
#include "log/log.h"

namespace velmora {

namespace {
// Eleven failures in a row mean the agent has gone: at least five seconds of
// pauses, so a restarting agent is not taken for a vanished one.
constexpr int failures_allowed = 10;
}  // namespace

void poll_state_for_window(const std::filesystem::path& socket, std::shared_ptr<SharedView> view,
                           std::shared_ptr<std::atomic<bool>> lost, RepaintRequest repaint) {
    poll_state_for_window(socket, std::move(view), std::move(lost), std::move(repaint), poll_retry_pause);
}

namespace {

void poll_until_lost(const std::filesystem::path& socket, const std::shared_ptr<SharedView>& view,
                     const std::shared_ptr<std::atomic<bool>>& lost, const RepaintRequest& repaint,
                     std::chrono::milliseconds retry_pause, PollerCounts* counts) {
    // The poller thread owns its connection and serial; it shares only `view`
    // (locked just to replace it) and `lost` (written here alone).
    std::unique_ptr<ControlClient> client;
    std::uint64_t last_serial = 0;
    // The bytes of the last reply taken on this connection: a long poll that
    // ends without a change brings them again, and is then not decoded.
    std::string last_reply;
    int failures = 0;
    std::string why;  // the last failure's reason, said when a streak starts and when it ends the window
    for (;;) {
        if (!client) {
            if (auto connected = connect_control_socket(socket)) {
                client = std::move(*connected);
                // Another connection may reach another agent process, whose
                // serials start again at 1: an old serial must not hide its
                // first View, and its first reply is taken whatever its bytes.
                last_serial = 0;
                last_reply.clear();
            } else {
                why = connected.error().message;
            }
        }
        if (client) {
            auto reply = request_state_unless_repeated(*client, last_serial, last_reply);
            if (reply) {
                failures = 0;
                if (counts) {
                    ++counts->replies;
                    if (*reply) ++counts->decoded;
                }
                // A repeated reply carries the last serial again.
                if (*reply && (*reply)->serial != last_serial) {
                    {
                        std::lock_guard lock(view->mutex);
                        view->view = std::move((*reply)->view);
                        view->serial = (*reply)->serial;
                    }
                    repaint();
                    last_serial = (*reply)->serial;
                }
                continue;
            }
            why = reply.error().message;
            // The stream is at an unknown place after any failed request.
            client.reset();
        }
        if (failures == 0) log_app("The window could not get the agent's state: " + why);
        if (++failures > failures_allowed) {
            log_app("The window gives the agent up: " + why);
            lost->store(true);
            repaint();
            return;
        }
        std::this_thread::sleep_for(retry_pause);
    }
}

}  // namespace

void poll_state_for_window(const std::filesystem::path& socket, std::shared_ptr<SharedView> view,
                           std::shared_ptr<std::atomic<bool>> lost, RepaintRequest repaint,
                           std::chrono::milliseconds retry_pause, PollerCounts* counts) {
    bool ended = false;
    run_logging_escapes("The window's state poller", [&] {
        poll_until_lost(socket, view, lost, repaint, retry_pause, counts);
        ended = true;
    });
    // A window whose poller has stopped would show a View that never
    // changes: it closes, as when the agent has gone.
    if (!ended) {
        lost->store(true);
        repaint();
    }
}

}  // namespace velmora
