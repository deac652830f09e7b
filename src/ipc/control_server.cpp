#include "ipc/control_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ipc/control_client.h"
#include "ipc/socket_path.h"
#include "log/log.h"
#include "util/thread_start.h"
#include "util/utf8.h"

namespace velmora {

namespace {

using namespace std::chrono_literals;

// What one command does once its request is understood.
using CommandHandler = Json (*)(const Json& request, SharedStatus& status, GuardedSender& events);

Json ok() { return Json{{"ok", true}}; }

Json post_command(SharedStatus& status, EngineCommand command) {
    status.post(std::move(command));
    return ok();
}

struct CommandEntry {
    std::string_view name;
    CommandHandler handle;
};

// `quit` is answered before it acts; see handle_control_request.
const std::array<CommandEntry, 12> command_table{{
    {"show",
     [](const Json&, SharedStatus&, GuardedSender& events) {
         send_app_event(events, app_event::ShowWindow{});
         return ok();
     }},
    {"panel",
     [](const Json&, SharedStatus&, GuardedSender& events) {
         request_panel(events);
         return ok();
     }},
    {"state",
     [](const Json& request, SharedStatus& status, GuardedSender&) {
         std::uint64_t after = 0;
         if (auto it = request.find("after"); it != request.end() && it->is_number_unsigned())
             after = it->get<std::uint64_t>();
         const Snapshot snap = status.wait_for_newer(after, 900ms);
         return Json{{"serial", snap.serial}, {"view", view_to_json(snap.view)}};
     }},
    {"connect",
     [](const Json&, SharedStatus& s, GuardedSender&) { return post_command(s, engine_command::Connect{}); }},
    {"open-approval",
     [](const Json&, SharedStatus& s, GuardedSender&) { return post_command(s, engine_command::OpenApprovalLink{}); }},
    {"retry", [](const Json&, SharedStatus& s, GuardedSender&) { return post_command(s, engine_command::TryAgain{}); }},
    {"disconnect",
     [](const Json&, SharedStatus& s, GuardedSender&) { return post_command(s, engine_command::Disconnect{}); }},
    {"start-at-login",
     [](const Json& request, SharedStatus& s, GuardedSender&) {
         bool on = true;
         if (auto it = request.find("on"); it != request.end() && it->is_boolean()) on = it->get<bool>();
         return post_command(s, engine_command::SetStartAtLogin{on});
     }},
    {"check-for-updates", [](const Json&, SharedStatus& s,
                             GuardedSender&) { return post_command(s, engine_command::CheckForUpdates{true}); }},
    {"restart-to-update",
     [](const Json&, SharedStatus& s, GuardedSender&) { return post_command(s, engine_command::InstallUpdate{}); }},
    {"refresh-agents",
     [](const Json&, SharedStatus& s, GuardedSender&) { return post_command(s, engine_command::RescanAgents{}); }},
    {"uninstall",
     [](const Json&, SharedStatus& s, GuardedSender&) { return post_command(s, engine_command::Uninstall{}); }},
}};

bool peer_is_us(int fd) {
    ucred cred{};
    socklen_t size = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred) return false;
    return cred.uid == ::getuid();
}

bool persistent_accept_error(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM || err == ENOBUFS; }

// A connection thread mostly waits in a read or for a newer View, and a
// request is at most a shallow JSON value: a small stack lets hundreds of
// idle connections cost little memory.
constexpr size_t connection_stack_size = 256 * 1024;

// The accept thread owns the listening socket and lives as long as the process.
void accept_control_connections(UniqueFd listener, std::shared_ptr<SharedStatus> status,
                                std::shared_ptr<GuardedSender> events) {
    std::set<int> reported;  // the error numbers of thread starts that failed
    for (;;) {
        UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) {
            const int err = errno;
            // Out of descriptors or memory: the connection waits in the
            // queue, and the loop pauses instead of spinning on the same
            // error until something is freed.
            if (persistent_accept_error(err)) std::this_thread::sleep_for(100ms);
            continue;
        }
        // Without a thread for it the connection is closed (it goes with the
        // thread's arguments); the agent serves the others.
        auto started = start_detached(
            [connection = std::move(connection), status, events]() mutable {
                serve_control_connection(std::move(connection), std::move(status), std::move(events));
            },
            connection_stack_size);
        // Its clients only see the connection closed; the agent says why,
        // once for each reason, however often it recurs.
        if (!started && reported.insert(started.error().code).second)
            log_app_and_stderr(fmt::format("Could not start a thread for a command or window: {}",
                                           std::strerror(started.error().code)));
    }
}

}  // namespace

namespace {

// The reply as a value, and what runs once it is written.
struct Answer {
    Json reply;
    std::function<void()> after_reply;
};

Answer answer_request(std::string_view line, SharedStatus& status, GuardedSender& events) {
    auto parsed = parse_json(line, DuplicateKeys::keep_last);
    const Json request = parsed ? std::move(*parsed) : Json(nullptr);
    if (!request.is_object()) return {Json{{"ok", false}}, {}};
    auto cmd = request.find("cmd");
    if (cmd == request.end() || !cmd->is_string()) return {Json{{"ok", false}}, {}};
    const auto& name = cmd->get_ref<const std::string&>();
    if (name == "quit") return {ok(), [&events] { send_app_event(events, app_event::Quit{}); }};
    for (const auto& entry : command_table)
        if (entry.name == name) return {entry.handle(request, status, events), {}};
    return {Json{{"ok", false}}, {}};
}

}  // namespace

ControlReply handle_control_request(std::string_view line, SharedStatus& status, GuardedSender& events) {
    Answer answer = answer_request(line, status, events);
    return {to_compact_json(answer.reply), std::move(answer.after_reply)};
}

namespace {

// Requests are read and replies written through the one descriptor: one per
// connection is what lets hundreds of clients fit a common descriptor limit.
void serve_requests(int connection, SharedStatus& status, GuardedSender& events) {
    if (!peer_is_us(connection)) return;
    LineReader reader(connection, max_request_line);
    std::string line;
    for (;;) {
        int err = 0;
        if (reader.read_line(line, err) != LineReader::Status::line) return;
        strip_line_end(line);
        if (!is_valid_utf8(line)) return;
        ControlReply answer;
        try {
            answer = handle_control_request(line, status, events);
        } catch (const std::exception&) {
            answer = {to_compact_json(Json{{"ok", false}}), {}};
        }
        const bool sent = send_all(connection, answer.reply + "\n").has_value();
        // The event goes on whether or not the client is still there.
        if (answer.after_reply) answer.after_reply();
        if (!sent) return;
    }
}

}  // namespace

// One connection thread: owns the connection's descriptor; touches the
// shared cell and the shared event sender only through their own locks.
void serve_control_connection(UniqueFd connection, std::shared_ptr<SharedStatus> status,
                              std::shared_ptr<GuardedSender> events) {
    // Memory running out while a request is read or its reply is built ends
    // this connection only: its client sees it closed, the agent serves on.
    run_logging_escapes("A control connection", [&] { serve_requests(connection.get(), *status, *events); });
}

Result<std::optional<BoundSocket>> open_control_socket(const std::shared_ptr<SharedStatus>& status,
                                                       std::shared_ptr<GuardedSender> events) {
    const std::filesystem::path path = control_socket_path(status->base);
    const std::string& text = path.native();
    ::unlink(text.c_str());
    auto failed = [&](int err) -> Result<std::optional<BoundSocket>> {
        log_app(fmt::format("Could not open the control socket {}: {}", path_text(path), std::strerror(err)));
        return std::nullopt;
    };
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return failed(ec.value());

    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) return failed(errno);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (text.size() >= sizeof address.sun_path || text.find('\0') != std::string::npos) return failed(EINVAL);
    std::memcpy(address.sun_path, text.data(), text.size());
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return failed(errno);
    if (::listen(listener.get(), -1) != 0 || ::chmod(text.c_str(), 0600) != 0) {
        const int err = errno;
        ::unlink(text.c_str());
        return failed(err);
    }
    struct stat st {};
    if (::stat(text.c_str(), &st) != 0) return failed(errno);
    BoundSocket bound{path, st.st_dev, st.st_ino};
    auto accepting = try_start_thread(accept_control_connections, std::move(listener), status, std::move(events));
    if (!accepting) {
        // Nobody would ever answer on it.
        remove_control_socket(bound);
        return tl::unexpected(accepting.error());
    }
    accepting->detach();
    return bound;
}

void remove_control_socket(const BoundSocket& bound) {
    struct stat st {};
    if (::lstat(bound.path.c_str(), &st) == 0 && st.st_dev == bound.device && st.st_ino == bound.inode)
        ::unlink(bound.path.c_str());
}

}  // namespace velmora
