// The agent's end of the control socket: binds the per-user socket, accepts
// connections and serves each on its own detached thread. Only peers with the
// agent's own user id are answered.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "status/json.h"
#include "status/messages.h"
#include "status/shared_status.h"
#include "util/result.h"
#include "util/unique_fd.h"

namespace velmora {

inline constexpr size_t max_request_line = 1024 * 1024;

// Identifies the socket file this agent bound, so that quit removes only its own.
struct BoundSocket {
    std::filesystem::path path;
    dev_t device = 0;
    ino_t inode = 0;
};

// Binds the socket and starts the accept thread. When the socket cannot be
// opened, logs "Could not open the control socket {path}: {error}" and
// returns none: the agent runs on without it. When the accept thread cannot
// start, removes the socket file again and returns that error.
[[nodiscard]] Result<std::optional<BoundSocket>> open_control_socket(const std::shared_ptr<SharedStatus>& status,
                                                                     std::shared_ptr<GuardedSender> events);

// Removes the socket file when it is still the one that was bound.
void remove_control_socket(const BoundSocket& bound);

struct ControlReply {
    std::string reply;  // compact JSON text, without the line end
    // Runs after the reply is written: `quit` hands its event on only then,
    // so the agent cannot end before its client hears that it will.
    std::function<void()> after_reply;
};

// The reply to one request line (already known to be valid UTF-8), acting on
// `status` and `events` as the command says; blocks up to 0.9 s for `state`.
ControlReply handle_control_request(std::string_view line, SharedStatus& status, GuardedSender& events);

// Serves one accepted connection until it ends; closes it.
void serve_control_connection(UniqueFd connection, std::shared_ptr<SharedStatus> status,
                              std::shared_ptr<GuardedSender> events);

}  // namespace velmora
