// The control server's request table on a real status cell: the reply to
// each line, and what it posts to the engine or the main loop, if anything.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "failing_calls.h"
#include "ipc/control_client.h"
#include "ipc/control_server.h"
#include "log/log.h"
#include "status_cell.h"
#include "temp_dir.h"
#include "util/file_io.h"
#include "util/unique_fd.h"
#include "waiting.h"

namespace velmora::ipc_test {
namespace {

using namespace std::chrono_literals;

// Whether a variant holds a `T`, as a plain function for a table of cases.
template <typename T, typename Variant>
bool holds(const Variant& value) {
    return std::holds_alternative<T>(value);
}

class ControlRequests : public ::testing::Test {
protected:
    // The reply to `line`, once what the server runs after replying has run.
    std::string reply(std::string_view line) {
        ControlReply answer = handle_control_request(line, *cell_.status, events_);
        if (answer.after_reply) answer.after_reply();
        return answer.reply;
    }
    // What the requests so far posted to the engine, one at a time, without waiting.
    EngineChannel::Receiver::Status take_command(std::optional<EngineCommand>& command) {
        return cell_.engine.second.receive_until(std::chrono::steady_clock::now(), command);
    }
    // The same, for what they sent to the main loop.
    AppEventChannel::Receiver::Status take_event(std::optional<AppEvent>& event) {
        return main_loop_.second.receive_until(std::chrono::steady_clock::now(), event);
    }

    StatusCell cell_;
    std::pair<AppEventChannel::Sender, AppEventChannel::Receiver> main_loop_ = AppEventChannel::make();
    GuardedSender events_{main_loop_.first};
};

TEST_F(ControlRequests, MapEachCommandAndRefuseTheRest) {
    const char* refused[] = {"",
                             "null",
                             "[]",
                             "{}",
                             "{\"cmd\":1}",
                             "{\"cmd\":\"Show\"}",
                             "{\"cmd\":\" show\"}",
                             "{\"cmd\":\"show\"} {}",
                             "{\"cmd\":\"show\"}x",
                             "{\"cmd\":\"nope\"}"};
    for (const char* line : refused) EXPECT_EQ(reply(line), "{\"ok\":false}") << line;

    struct EngineCase {
        const char* line;
        bool (*is)(const EngineCommand&);
    };
    const EngineCase engine_cases[] = {
        {"{\"cmd\":\"connect\"}", holds<engine_command::Connect>},
        {"{\"cmd\":\"open-approval\"}", holds<engine_command::OpenApprovalLink>},
        {"{\"cmd\":\"retry\"}", holds<engine_command::TryAgain>},
        {"{\"cmd\":\"disconnect\",\"x\":[1]}", holds<engine_command::Disconnect>},
        {"{\"cmd\":\"start-at-login\"}", holds<engine_command::SetStartAtLogin>},
        {"{\"cmd\":\"check-for-updates\"}", holds<engine_command::CheckForUpdates>},
        {"{\"cmd\":\"restart-to-update\"}", holds<engine_command::InstallUpdate>},
        {"{\"cmd\":\"refresh-agents\"}", holds<engine_command::RescanAgents>},
        {"{\"cmd\":\"uninstall\"}", holds<engine_command::Uninstall>},
    };
    for (const auto& c : engine_cases) {
        EXPECT_EQ(reply(c.line), "{\"ok\":true}") << c.line;
        std::optional<EngineCommand> got;
        ASSERT_EQ(take_command(got), EngineChannel::Receiver::Status::value);
        EXPECT_TRUE(c.is(*got)) << c.line;
    }

    struct OnCase {
        const char* line;
        bool on;
    };
    for (const auto& c : {OnCase{"{\"cmd\":\"start-at-login\",\"on\":false}", false},
                          OnCase{"{\"cmd\":\"start-at-login\",\"on\":1}", true},
                          OnCase{"{\"cmd\":\"start-at-login\",\"on\":\"false\"}", true},
                          OnCase{"{\"cmd\":\"start-at-login\",\"on\":null,\"on\":false}", false}}) {
        reply(c.line);
        std::optional<EngineCommand> got;
        take_command(got);
        EXPECT_EQ(std::get<engine_command::SetStartAtLogin>(*got).on, c.on) << c.line;
    }
    std::optional<EngineCommand> manual;
    reply("{\"cmd\":\"check-for-updates\"}");
    take_command(manual);
    EXPECT_TRUE(std::get<engine_command::CheckForUpdates>(*manual).manual);

    struct AppCase {
        const char* line;
        bool (*is)(const AppEvent&);
    };
    for (const AppCase& c : {AppCase{"{\"cmd\":\"show\"}", holds<app_event::ShowWindow>},
                             AppCase{"{\"cmd\":\"quit\"}", holds<app_event::Quit>},
                             AppCase{"{\"cmd\":\"panel\"}", holds<app_event::ShowPanel>}}) {
        EXPECT_EQ(reply(c.line), "{\"ok\":true}");
        std::optional<AppEvent> event;
        ASSERT_EQ(take_event(event), AppEventChannel::Receiver::Status::value);
        EXPECT_TRUE(c.is(*event)) << c.line;
    }

    // `after` that is not a non-negative 64-bit integer counts as 0 and answers at once.
    for (const char* after : {"-1", "1.5", "\"9\"", "null", "18446744073709551616"}) {
        // Taken as a serial of 1 or more, the value would make each of these
        // requests wait 0.9 s for a change; together they take far less.
        const auto t0 = std::chrono::steady_clock::now();
        std::string r;
        for (int i = 0; i < 10; ++i) r = reply(std::string("{\"after\":") + after + ",\"cmd\":\"state\"}");
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 4500ms) << after;
        EXPECT_TRUE(r.starts_with("{\"serial\":1,\"view\":{")) << r;
    }
}

// The whole line is the request: text after a NUL byte, or a byte-order mark
// in front, makes it no JSON value at all; a number in it, however large,
// does not.
TEST_F(ControlRequests, TheWholeLineIsJudged) {
    using namespace std::string_literals;
    const std::string refused[] = {
        "{\"cmd\":\"show\"}\0garbage"s,
        "{\"cmd\":\"quit\"}\0"s,
        "{\"cmd\":\"connect\"}\0{\"cmd\":\"connect\"}"s,
        "\xEF\xBB\xBF{\"cmd\":\"show\"}",
    };
    for (const std::string& line : refused) EXPECT_EQ(reply(line), "{\"ok\":false}") << ::testing::PrintToString(line);
    std::optional<AppEvent> event;
    EXPECT_EQ(take_event(event), AppEventChannel::Receiver::Status::timeout);
    std::optional<EngineCommand> command;
    EXPECT_EQ(take_command(command), EngineChannel::Receiver::Status::timeout);

    // An `after` beyond a double counts as 0, like any unusable number: the
    // reply is the state, not a refusal.
    for (const char* after : {"1e400", "-1e400", "123e4567"}) {
        const std::string r = reply(std::string("{\"after\":") + after + ",\"cmd\":\"state\"}");
        EXPECT_TRUE(r.starts_with("{\"serial\":1,\"view\":{")) << after << ": " << r;
    }
    // And an unknown key holding one is ignored with it.
    EXPECT_EQ(reply("{\"cmd\":\"show\",\"x\":[1e400]}"), "{\"ok\":true}");
    ASSERT_EQ(take_event(event), AppEventChannel::Receiver::Status::value);
    EXPECT_TRUE(std::holds_alternative<app_event::ShowWindow>(*event));
}

// A listening control socket of the test's own, whose accepted
// connections the test handles by hand.
class Listener {
public:
    Listener() : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path().c_str(), sizeof address.sun_path - 1);
        if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_.get(), 8) != 0)
            ADD_FAILURE() << "listen: " << std::strerror(errno);
    }
    std::filesystem::path path() const { return dir_ / "agent.sock"; }
    UniqueFd accept() { return UniqueFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC)); }

private:
    TempDir dir_{"velmora-ipc"};
    UniqueFd fd_;
};

// Reads the request line and nothing after it.
void read_request(int fd) {
    char byte = 0;
    while (::read(fd, &byte, 1) == 1 && byte != '\n') {}
}

// An agent that takes the connection and closes it, at whichever point,
// runs: the client's error names that, however the close reaches it (the
// end of the stream, or a write or read refused by the closed peer), and
// it is an error, not a refused command.
TEST(ControlClient, AConnectionClosedByTheAgentIsAFailedExchange) {
    using Serve = std::function<void(int)>;
    struct Case {
        const char* when;
        bool before_the_request;  // closed before the client writes: its write fails
        Serve serve;              // otherwise, what the agent's side does meanwhile
    };
    const Case cases[] = {
        {"before the request", true, nullptr},
        // Unread bytes at the close make the client's read fail, not end.
        {"with the request unread", false,
         [](int fd) {
             char byte = 0;
             ::recv(fd, &byte, 1, MSG_PEEK);
         }},
        {"after reading the request", false, read_request},
    };
    for (const Case& c : cases) {
        Listener listener;
        auto client = connect_control_socket(listener.path());
        ASSERT_TRUE(client) << client.error().message;
        UniqueFd served = listener.accept();
        ASSERT_TRUE(served);
        // A guard: the agent's side never waits for good on a request that
        // does not come.
        const auto guard = waiting::scaled(10s);
        const timeval limit{static_cast<time_t>(guard.count() / 1000),
                            static_cast<suseconds_t>(guard.count() % 1000 * 1000)};
        ::setsockopt(served.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::thread agent;
        if (c.before_the_request)
            served.reset();
        else
            agent = std::thread([&served, serve = c.serve] {
                serve(served.get());
                served.reset();
            });
        const auto accepted = command_accepted(**client, "show");
        if (agent.joinable()) agent.join();
        ASSERT_FALSE(accepted) << c.when;
        EXPECT_EQ(accepted.error().message, "the running copy closed the connection") << c.when;
    }
}

// Memory running out while a connection reads a request ends that
// connection, with a line in the log, and nothing else: the exception does
// not leave the connection's thread, which would end the agent.
TEST(ControlConnection, RunningOutOfMemoryEndsOnlyThatConnection) {
    TempDir logs;
    const auto log = logs / "sync.log";
    set_log_file(log);
    StatusCell cell;
    auto main_loop = AppEventChannel::make();
    auto events = std::make_shared<GuardedSender>(main_loop.first);
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    UniqueFd client(ends[1]);
    // A request answered as usual, then one long enough that reading it
    // needs a large allocation, sent while the server reads.
    std::thread sender([fd = client.get()] {
        const std::string first = "{\"cmd\":\"show\"}\n";
        const std::string second = "{\"cmd\":\"" + std::string(600 * 1024, 'x') + "\"}\n";
        (void)send_all(fd, first + second);  // fails once the server has closed its end
    });
    {
        FailingAllocations failing(256 * 1024);
        serve_control_connection(UniqueFd(ends[0]), cell.status, events);
    }
    sender.join();
    std::string received;
    char buffer[256];
    for (ssize_t n; (n = ::read(client.get(), buffer, sizeof buffer)) > 0;)
        received.append(buffer, static_cast<size_t>(n));
    EXPECT_EQ(received, "{\"ok\":true}\n");
    const std::string text = read_file(log).value_or("");
    EXPECT_TRUE(text.ends_with("] app: A control connection stopped on an unexpected error: std::bad_alloc\n")) << text;
}

}  // namespace
}  // namespace velmora::ipc_test
