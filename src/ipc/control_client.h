// The client end of the control socket: one JSON request line out, one JSON
// reply line back, with a 5 s receive limit. Used by one thread at a time;
// after any error the caller drops the client.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "status/json.h"
#include "status/records.h"
#include "util/result.h"
#include "util/unique_fd.h"

namespace velmora {

// Reads lines from a descriptor through its own 8192-byte buffer.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    enum class Status { line, end, error };
    // The bytes up to and including "\n", or up to the end of the stream.
    // `end` only when nothing at all was read; `error` carries errno in `err`.
    Status read_line(std::string& line, int& err);

private:
    int fd_;
    char buffer_[8192];
    size_t begin_ = 0;
    size_t end_ = 0;
};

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
