// Control-socket figures with the real server on real sockets, in-process:
//  1. round trip of one `state` request on an open connection;
//  2. the client's own CPU time per `state` exchange with a View like a
//     connected agent's, the reply decoded each time or, as the window's
//     poller does, skipped when it repeats the last one;
//  3. 200 long-pollers waiting on the same serial: time from one View change
//     until every poller has its reply.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/control_client.h"
#include "ipc/control_server.h"
#include "ipc/socket_path.h"

using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

void report(const char* name, std::vector<double> micros) {
    std::sort(micros.begin(), micros.end());
    const double median = micros[micros.size() / 2];
    const double p99 = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    std::printf("%-46s median %9.1f us   p99 %9.1f us   (n=%zu)\n", name, median, p99, micros.size());
}

// CPU time of the calling thread, in microseconds.
double thread_cpu_micros() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

}  // namespace

int main() {
    const auto dir = std::filesystem::temp_directory_path() / ("velmora-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    auto [engine_sender, engine_receiver] = EngineChannel::make();
    auto [event_sender, event_receiver] = AppEventChannel::make();
    auto status = std::make_shared<SharedStatus>(BaseDir{dir / "base", false}, View{}, engine_sender);
    if (auto opened = open_control_socket(status, std::make_shared<GuardedSender>(event_sender)); !opened || !*opened)
        return 1;
    const auto path = control_socket_path(status->base);

    {
        auto client = connect_control_socket(path);
        if (!client) return 1;
        std::vector<double> samples;
        for (int i = 0; i < 20000; ++i) {
            const auto t0 = Clock::now();
            if (!request_state(**client, 0)) return 1;
            samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        report("state round trip (open connection)", samples);
    }

    {
        // A connected agent with five agents found: a reply of about 700 bytes.
        status->publish([](View& v) {
            v.phase = Phase::Connected;
            v.computer = "workstation";
            v.installed = true;
            v.version = "1.0.5";
            v.log_path = "/home/alex/.local/share/velmora-sync/logs/sync.log";
            for (const char* id : {"claude", "codex", "gemini", "opencode", "cursor"})
                v.agents.push_back(Agent{id, std::string(id) + " agent", false});
        });
        auto client = connect_control_socket(path);
        if (!client) return 1;
        // `after` 0 is answered at once, with the same reply each time.
        constexpr int exchanges = 20000;
        double started = thread_cpu_micros();
        for (int i = 0; i < exchanges; ++i)
            if (!request_state(**client, 0)) return 1;
        const double decoded = (thread_cpu_micros() - started) / exchanges;
        std::string last_reply;
        started = thread_cpu_micros();
        for (int i = 0; i < exchanges; ++i) {
            auto reply = request_state_unless_repeated(**client, 0, last_reply);
            if (!reply) return 1;
        }
        const double skipped = (thread_cpu_micros() - started) / exchanges;
        std::printf("client CPU per state exchange, %zu-byte reply: decoded %.1f us, repeat skipped %.1f us\n",
                    last_reply.size(), decoded, skipped);
    }

    constexpr int pollers = 200;
    std::vector<std::unique_ptr<ControlClient>> clients;
    for (int i = 0; i < pollers; ++i) clients.push_back(std::move(*connect_control_socket(path)));
    std::vector<double> fan_out;
    for (int round = 0; round < 40; ++round) {
        const std::uint64_t serial = status->snapshot().serial;
        std::vector<Clock::time_point> replied(pollers);
        std::barrier sent(pollers + 1);
        std::vector<std::jthread> threads;
        for (int i = 0; i < pollers; ++i)
            threads.emplace_back([&, i] {
                // The request goes out before the barrier; the reply comes on change.
                Json request{{"after", serial}, {"cmd", "state"}};
                sent.arrive_and_wait();
                (void)control_request(*clients[i], request);
                replied[i] = Clock::now();
            });
        sent.arrive_and_wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let every request reach its wait
        const auto changed_at = Clock::now();
        status->publish([round](View& v) { v.computer = "round " + std::to_string(round); });
        threads.clear();
        const auto last = *std::max_element(replied.begin(), replied.end());
        fan_out.push_back(std::chrono::duration<double, std::micro>(last - changed_at).count());
    }
    report("200 long-pollers: change -> last reply", fan_out);
    std::filesystem::remove_all(dir);
    return 0;
}
