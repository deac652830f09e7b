#include "ipc/control_client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/utf8.h"

namespace velmora {

Result<void> send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno("write to the control socket", errno);
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Result<std::unique_ptr<ControlClient>> connect_control_socket(const std::filesystem::path& path,
                                                              std::chrono::milliseconds limit) {
    const std::string& text = path.native();
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail_errno("socket", errno);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (text.size() >= sizeof address.sun_path || text.find('\0') != std::string::npos)
        return fail_errno("connect " + text, EINVAL);
    std::memcpy(address.sun_path, text.data(), text.size());
    int rc;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return fail_errno("connect " + text, errno);
    const timeval receive_limit{5, 0};
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &receive_limit, sizeof receive_limit) < 0)
        return fail_errno("set the receive time limit", errno);
    UniqueFd writer(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!writer) return fail_errno("duplicate the socket", errno);
    // The reader waits on the socket and this timer together, so the limit
    // holds for the whole reply however its bytes are spread out in time.
    UniqueFd deadline(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!deadline) return fail_errno("create the reply timer", errno);
    return std::make_unique<ControlClient>(std::move(fd), std::move(writer), std::move(deadline), limit);
}

Result<void> ControlClient::arm_deadline(std::chrono::milliseconds after) {
    using namespace std::chrono;
    itimerspec when{};
    // A zero value would disarm the timer instead.
    const auto ns = std::max(duration_cast<nanoseconds>(after), nanoseconds(1));
    when.it_value.tv_sec = static_cast<time_t>(duration_cast<seconds>(ns).count());
    when.it_value.tv_nsec = static_cast<long>((ns % seconds(1)).count());
    // Setting the timer also clears an expiry left from the last exchange.
    if (::timerfd_settime(deadline_fd_.get(), 0, &when, nullptr) < 0) return fail_errno("arm the reply timer", errno);
    return {};
}

namespace {

// The agent closing the connection shows as the end of the stream, or, when
// it closed before reading the request, as a failed write (EPIPE) or read
// (ECONNRESET): all three have the one cause.
bool closed_by_peer(int err) { return err == EPIPE || err == ECONNRESET; }

tl::unexpected<Error> closed_connection(int err) { return fail("the running copy closed the connection", err); }

}  // namespace

Result<Json> ControlClient::request(const Json& value) {
    auto line = request_line(value);
    if (!line) return tl::unexpected(line.error());
    return parse_json(*line, DuplicateKeys::keep_last);
}

Result<std::string> ControlClient::request_line(const Json& value) {
    if (auto armed = arm_deadline(limit_); !armed) return tl::unexpected(armed.error());
    if (auto sent = send_all(writer_fd_.get(), to_compact_json(value) + "\n"); !sent) {
        if (closed_by_peer(sent.error().code)) return closed_connection(sent.error().code);
        return tl::unexpected(sent.error());
    }
    std::string line;
    int err = 0;
    switch (reader_.read_line(line, err)) {
        case LineReader::Status::end:
            return closed_connection(0);
        case LineReader::Status::error:
            if (err == ECANCELED)
                return fail(fmt::format("the running copy did not answer within {} ms", limit_.count()), ETIMEDOUT);
            if (closed_by_peer(err)) return closed_connection(err);
            return fail_errno("read from the control socket", err);
        case LineReader::Status::too_long:
            return fail(fmt::format("the reply is longer than {} bytes", max_reply_line), EMSGSIZE);
        case LineReader::Status::line:
            break;
    }
    if (!is_valid_utf8(line)) return fail("the reply is not valid UTF-8");
    return line;
}

Result<Json> control_request(ControlClient& client, const Json& value) { return client.request(value); }

Result<bool> command_accepted(ControlClient& client, std::string_view command) {
    auto reply = client.request(Json{{"cmd", command}});
    if (!reply) return tl::unexpected(reply.error());
    if (!reply->is_object()) return false;
    auto ok = reply->find("ok");
    return ok != reply->end() && ok->is_boolean() && ok->get<bool>();
}

bool send_command_ok(ControlClient& client, std::string_view command) {
    return command_accepted(client, command).value_or(false);
}

namespace {

Json state_request(std::uint64_t after) { return Json{{"after", after}, {"cmd", "state"}}; }

Result<StateReply> decode_state_reply(const Result<Json>& reply) {
    if (!reply) return tl::unexpected(reply.error());
    StateReply result;
    if (!reply->is_object()) return fail("invalid data: the reply is not an object");
    if (auto serial = reply->find("serial"); serial != reply->end() && serial->is_number_unsigned())
        result.serial = serial->get<std::uint64_t>();
    auto view = reply->find("view");
    if (view == reply->end()) return fail("invalid data: the reply holds no view");
    auto decoded = view_from_json(*view);
    if (!decoded) return tl::unexpected(decoded.error());
    result.view = std::move(*decoded);
    return result;
}

}  // namespace

Result<StateReply> request_state(ControlClient& client, std::uint64_t after) {
    return decode_state_reply(client.request(state_request(after)));
}

Result<std::optional<StateReply>> request_state_unless_repeated(ControlClient& client, std::uint64_t after,
                                                                std::string& last_reply) {
    auto line = client.request_line(state_request(after));
    if (!line) return tl::unexpected(line.error());
    // The agent writes a View the same way every time, so equal bytes are
    // an equal serial and View: at rest nearly every long poll ends so.
    if (*line == last_reply) return std::nullopt;
    auto decoded = decode_state_reply(parse_json(*line, DuplicateKeys::keep_last));
    if (!decoded) return tl::unexpected(decoded.error());
    last_reply = std::move(*line);
    return std::optional<StateReply>(std::move(*decoded));
}

}  // namespace velmora
