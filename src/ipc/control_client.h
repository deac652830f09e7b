// The client end of the control socket: one JSON request line out, one JSON
// reply line back, with a 5 s receive limit. Used by one thread at a time;
// after any error the caller drops the client.
#pragma once

#include <cstdint>
#include <memory>
#include <filesystem>
#include <string>
#include <utility>

#include "status/json.h"
#include "status/records.h"
#include "util/result.h"
#include "util/line_reader.h"
#include "util/unique_fd.h"

namespace velmora {

class ControlClient {
public:
    ControlClient(UniqueFd reader_fd, UniqueFd writer_fd)
        : reader_fd_(std::move(reader_fd)), writer_fd_(std::move(writer_fd)), reader_(reader_fd_.get()) {}
    ControlClient(ControlClient&&) = delete;

    // Writes the value as one compact line and returns the parsed reply.
    Result<Json> request(const Json& value);

private:
    UniqueFd reader_fd_;
    UniqueFd writer_fd_;
    LineReader reader_;
};

Result<std::unique_ptr<ControlClient>> connect_control_socket(const std::filesystem::path& path);
Result<Json> control_request(ControlClient& client, const Json& value);
// True only for a reply object whose `ok` is JSON true.
bool send_command_ok(ControlClient& client, std::string_view command);

struct StateReply {
    std::uint64_t serial = 0;
    View view;
};
Result<StateReply> request_state(ControlClient& client, std::uint64_t after);

// Writes every byte to a socket without raising SIGPIPE.
Result<void> send_all(int fd, std::string_view bytes);

}  // namespace velmora
