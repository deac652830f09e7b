// The client end of the control socket: one JSON request line out, one JSON
// reply line back, the whole exchange within a time limit (5 s) and the reply
// within a size limit (1 MiB). Used by one thread at a time; after any error
// the caller drops the client.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "status/json.h"
#include "status/records.h"
#include "util/line_reader.h"
#include "util/result.h"
#include "util/unique_fd.h"

namespace velmora {

// The agent's largest reply, a View, is a few kilobytes: a longer line is not
// one of its replies, and reading it on would let a peer fill the memory.
inline constexpr std::size_t max_reply_line = std::size_t{1} << 20;  // line end included
// One exchange, the request written and its whole reply read, takes no
// longer: a reply dripped byte by byte must not hold the caller for good.
inline constexpr std::chrono::milliseconds exchange_limit{5000};

class ControlClient {
public:
    // `deadline_fd`: a timer descriptor (timerfd) that this client arms for
    // each exchange.
    ControlClient(UniqueFd reader_fd, UniqueFd writer_fd, UniqueFd deadline_fd, std::chrono::milliseconds limit)
        : reader_fd_(std::move(reader_fd)),
          writer_fd_(std::move(writer_fd)),
          deadline_fd_(std::move(deadline_fd)),
          limit_(limit),
          reader_(reader_fd_.get(), max_reply_line, deadline_fd_.get()) {}
    ControlClient(ControlClient&&) = delete;

    // Writes the value as one compact line and returns the parsed reply.
    // Fails when the reply line is longer than max_reply_line or has not
    // wholly arrived within the limit.
    [[nodiscard]] Result<Json> request(const Json& value);
    // The same, but returns the reply line as it came (valid UTF-8, its line
    // end still in place), unparsed.
    [[nodiscard]] Result<std::string> request_line(const Json& value);

private:
    [[nodiscard]] Result<void> arm_deadline(std::chrono::milliseconds after);

    UniqueFd reader_fd_;
    UniqueFd writer_fd_;
    UniqueFd deadline_fd_;
    std::chrono::milliseconds limit_;
    LineReader reader_;
};

// `limit` bounds each exchange on the connection; tests pass a shorter one.
[[nodiscard]] Result<std::unique_ptr<ControlClient>> connect_control_socket(
    const std::filesystem::path& path, std::chrono::milliseconds limit = exchange_limit);
[[nodiscard]] Result<Json> control_request(ControlClient& client, const Json& value);
// Whether the agent accepted the command: true only for a reply object whose
// `ok` is JSON true. An error when the exchange itself failed: the agent
// took the connection, so it runs, but it did not answer.
[[nodiscard]] Result<bool> command_accepted(ControlClient& client, std::string_view command);
// The same with a failed exchange counted as a refusal.
[[nodiscard]] bool send_command_ok(ControlClient& client, std::string_view command);

struct StateReply {
    std::uint64_t serial = 0;
    View view;
};
[[nodiscard]] Result<StateReply> request_state(ControlClient& client, std::uint64_t after);
// The same for a caller that polls on: `last_reply` holds the bytes of the
// last reply it took from this connection. A reply byte for byte equal to
// them is that serial and View again, so it is neither parsed nor decoded,
// and the result is empty; any other reply is decoded and, when valid,
// becomes `last_reply`.
[[nodiscard]] Result<std::optional<StateReply>> request_state_unless_repeated(ControlClient& client,
                                                                              std::uint64_t after,
                                                                              std::string& last_reply);

// Writes every byte to a socket without raising SIGPIPE.
[[nodiscard]] Result<void> send_all(int fd, std::string_view bytes);

}  // namespace velmora
