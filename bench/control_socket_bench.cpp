// Control-socket figures with the real server on real sockets, in-process:
//  1. round trip of one `state` request on an open connection;
//  2. 200 long-pollers waiting on the same serial: time from one View change
//     until every poller has its reply.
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
