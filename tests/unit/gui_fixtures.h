// The fixture processes of the window tests: the stand-in agent on the control
// socket (tests/fixtures/stand_in_agent.py) and the fake desktop portal on a
// private session bus (tests/fixtures/fake_portal.py). Each runs as a child
// that ends when its standard input closes, so none outlives its object.
#pragma once

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "env_guard.h"
#include "home/paths.h"
#include "procs/open_url.h"
#include "procs/spawn.h"
#include "status/json.h"
#include "temp_dir.h"
#include "util/line_reader.h"
#include "waiting.h"

namespace velmora::fixtures {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using waiting::eventually;

inline const fs::path fixtures_dir = fs::path(__FILE__).parent_path().parent_path() / "fixtures";

// The system's Python: python3-dbus and python3-gi are installed for it, and
// it starts at once where a python3 found first on PATH may be a slow shim.
inline std::string python_program() {
    return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

// Runs `body` as a window's threads may run: SIGPIPE ignored (as in every
// process of the program) and SIGUSR1 and SIGTERM blocked on this thread;
// both are restored after. A process started meanwhile must get neither.
template <typename Body>
auto with_signals_disturbed(Body body) {
    struct sigaction ignore {
    }, old_pipe{};
    ignore.sa_handler = SIG_IGN;
    if (::sigaction(SIGPIPE, &ignore, &old_pipe) != 0) throw std::runtime_error("sigaction");
    sigset_t block, old_mask;
    ::sigemptyset(&block);
    ::sigaddset(&block, SIGUSR1);
    ::sigaddset(&block, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
    auto result = body();
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    return result;
}

inline std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A shell command that prints the shell's own SigBlk and SigIgn lines of
// /proc/$$/status, with built-ins only: run before the script starts any
// other command, it shows the state the shell was started with (dash blocks
// every signal for a moment around each fork and wait, which a command it
// started could catch in the file).
inline const std::string shell_signal_state =
    "while IFS= read -r line; do case $line in SigBlk:*|SigIgn:*) printf '%s\\n' \"$line\";; esac; done "
    "< /proc/$$/status";

// A fixture script in a child process: started with `args`, it prints one
// line when ready and ends when its standard input closes.
class FixtureProcess {
public:
    FixtureProcess(const std::string& program, std::vector<std::string> args) {
        Command command;
        command.program = program;
        command.args = std::move(args);
        command.stdin_mode = Stdio::pipe;
        command.stdout_mode = Stdio::pipe;
        auto started = spawn(command);
        if (!started) throw std::runtime_error(started.error().message);
        child_.emplace(std::move(*started));
        stdin_ = child_->take_stdin();
        UniqueFd out = child_->take_stdout();
        pollfd ready{.fd = out.get(), .events = POLLIN, .revents = 0};
        if (::poll(&ready, 1, 30000) != 1) throw std::runtime_error(program + " did not start");
        LineReader reader(out.get());
        int err = 0;
        if (reader.read_line(first_line_, err) != LineReader::Status::line || !first_line_.ends_with('\n'))
            throw std::runtime_error(program + " did not start");
        first_line_.pop_back();
    }
    FixtureProcess(const FixtureProcess&) = delete;
    FixtureProcess& operator=(const FixtureProcess&) = delete;
    ~FixtureProcess() { stop(); }

    const std::string& first_line() const { return first_line_; }
    // Writes `line` and a newline to its standard input.
    void send(const std::string& line) {
        const std::string text = line + "\n";
        if (::write(stdin_.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("cannot write to a fixture");
    }
    // Closes its standard input and waits for it to end.
    void stop() {
        if (!child_) return;
        stdin_.reset();
        if (!child_->wait_until(std::chrono::steady_clock::now() + 30s)) child_->signal(SIGKILL);
        child_.reset();
    }

private:
    std::optional<Child> child_;
    UniqueFd stdin_;
    std::string first_line_;
};

// Runs `open`, which opens an address through xdg_open, once the repeat
// spacing has passed since the last run of any test in this process: the
// process drops an address opened again within it, by design, and a test
// that must see each opening cannot share it.
template <typename Open>
auto open_spaced(Open open) {
    static std::chrono::steady_clock::time_point last{};
    std::this_thread::sleep_until(last + open_repeat_spacing);
    auto result = open();
    last = std::chrono::steady_clock::now();
    return result;
}

// One event of the stand-in agent's record.
struct AgentEvent {
    std::string kind;  // connect, request, partial
    int connection = 0;
    std::string bytes;  // a request's bytes, its "\n" included

    friend bool operator==(const AgentEvent&, const AgentEvent&) = default;
};

inline std::ostream& operator<<(std::ostream& out, const AgentEvent& event) {
    return out << event.kind << " " << event.connection << " " << json_quote(event.bytes);
}

// The stand-in agent, listening where the agent of `base` (not the default
// base folder) would, answering by `script` (see the fixture's own text).
class StandInAgent {
public:
    StandInAgent(const fs::path& folder, const fs::path& base, const Json& script)
        : script_(folder / ("agent-script-" + std::to_string(counter()) + ".json")),
          record_(script_.native() + ".record") {
        write_file(script_, script.dump());
        process_.emplace(python_program(), std::vector<std::string>{(fixtures_dir / "stand_in_agent.py").native(),
                                                                    "--base", base.native(), "--script",
                                                                    script_.native(), "--record", record_.native()});
        socket_ = process_->first_line();
    }

    const fs::path& socket() const { return socket_; }
    // Ends it: the socket is gone and every connection closed.
    void stop() { process_->stop(); }

    std::vector<AgentEvent> events() const {
        std::vector<AgentEvent> out;
        std::istringstream text(file_text(record_));
        for (std::string line; std::getline(text, line);) {
            AgentEvent event;
            std::istringstream fields(line);
            fields >> event.kind >> event.connection;
            if (event.kind == "request" || event.kind == "partial") {
                const size_t start = line.find(' ', line.find(' ') + 1) + 1;
                event.bytes = line.substr(start) + (event.kind == "request" ? "\n" : "");
            }
            out.push_back(std::move(event));
        }
        return out;
    }
    std::vector<AgentEvent> requests() const {
        std::vector<AgentEvent> out;
        for (auto& event : events())
            if (event.kind == "request") out.push_back(event);
        return out;
    }
    int connections() const {
        int count = 0;
        for (auto& event : events()) count += event.kind == "connect";
        return count;
    }

private:
    static int counter() {
        static int next = 0;
        return ++next;
    }

    fs::path script_;
    fs::path record_;
    fs::path socket_;
    std::optional<FixtureProcess> process_;
};

// The fake portal on a private dbus-daemon of its own; answers what
// `answer_file` says at each call (see the fixture's own text).
class FakePortal {
public:
    FakePortal(const fs::path& folder, const std::string& answer) : answer_file_(folder / "portal-answer") {
        set_answer(answer);
        fs::create_directories(folder / "bus");
        process_.emplace(python_program(),
                         std::vector<std::string>{(fixtures_dir / "fake_portal.py").native(), "--answer-file",
                                                  answer_file_.native(), "--private-bus", (folder / "bus").native()});
    }
    const std::string& address() const { return process_->first_line(); }
    void set_answer(const std::string& answer) { write_file(answer_file_, answer + "\n"); }
    // The "namespace key" lines of the calls so far.
    std::string calls() const { return file_text(answer_file_.native() + ".calls"); }
    // A command line of the fixture's (changed, leave, return).
    void send(const std::string& line) { process_->send(line); }
    // Ends it and its bus.
    void stop() { process_->stop(); }

private:
    fs::path answer_file_;
    std::optional<FixtureProcess> process_;
};

// A test of a window's talk with the stand-in agent: a folder of its own
// holding the base folder and a runtime folder, XDG_RUNTIME_DIR naming the
// latter (the stand-in and the window find the socket through it), and the
// stand-in itself on demand.
class StandInAgentTest : public ::testing::Test {
protected:
    explicit StandInAgentTest(std::string_view prefix) : dir_(prefix) {
        fs::create_directories(base_);
        fs::create_directories(runtime_);
        env_.set("XDG_RUNTIME_DIR", runtime_.native());
    }

    // `base_` as a base folder named on the command line, not the default one.
    BaseDir base_dir() const { return BaseDir{.path = base_, .is_default = false}; }
    // The stand-in agent of `base_`, answering by `script`.
    StandInAgent agent(const Json& script = Json::object()) const { return StandInAgent(dir_.path(), base_, script); }

    // Puts `script` on PATH as xdg-open, before the system's own folders,
    // with the two address variables unset so that the built-in addresses
    // are the ones opened.
    void fake_xdg_open(const std::string& script) {
        const fs::path bin = dir_ / "bin";
        fs::create_directories(bin);
        write_file(bin / "xdg-open", script);
        fs::permissions(bin / "xdg-open", static_cast<fs::perms>(0755));
        env_.set("PATH", bin.native() + ":/usr/bin:/bin");
        env_.unset("VELMORA_DOWNLOAD_PAGE_URL");
        env_.unset("VELMORA_HOSTED_APP_URL");
    }

    TempDir dir_;
    fs::path base_ = dir_ / "base";
    fs::path runtime_ = dir_ / "run";
    EnvGuard env_;
};

}  // namespace velmora::fixtures
