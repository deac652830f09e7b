// The messages between the agent's threads: commands to the engine thread,
// events to the main loop, and the guarded sender through which every
// other thread hands the main loop an event.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "util/channel.h"

namespace velmora {

namespace engine_command {
struct Start {
    bool interactive = false;
};
struct Connect {};
struct OpenApprovalLink {};
struct TryAgain {};
struct Disconnect {};
struct SetStartAtLogin {
    bool on = true;
};
struct CheckForUpdates {
    bool manual = false;
};
struct InstallUpdate {};
struct RescanAgents {};
struct Uninstall {};
struct ChildLine {
    std::uint64_t generation = 0;
    std::string line;
};
struct ChildExited {
    std::uint64_t generation = 0;
    std::string reason;
};
}  // namespace engine_command

using EngineCommand =
    std::variant<engine_command::Start, engine_command::Connect, engine_command::OpenApprovalLink,
                 engine_command::TryAgain, engine_command::Disconnect, engine_command::SetStartAtLogin,
                 engine_command::CheckForUpdates, engine_command::InstallUpdate, engine_command::RescanAgents,
                 engine_command::Uninstall, engine_command::ChildLine, engine_command::ChildExited>;
using EngineChannel = Channel<EngineCommand>;

struct Notice {
    std::string title;
    std::string body;
};

namespace app_event {
struct ShowSetup {};
struct ShowPanel {
    std::optional<std::pair<int, int>> position;
};
struct ShowWindow {};
struct Notify {
    Notice notice;
};
struct Quit {};
}  // namespace app_event

using AppEvent =
    std::variant<app_event::ShowSetup, app_event::ShowPanel, app_event::ShowWindow, app_event::Notify, app_event::Quit>;
using AppEventChannel = Channel<AppEvent>;

// One producer's end of the main loop's channel: each producer owns a sender
// clone behind its own mutex, held for exactly one send.
struct GuardedSender {
    explicit GuardedSender(AppEventChannel::Sender s) : sender(std::move(s)) {}
    std::mutex lock;
    AppEventChannel::Sender sender;  // guarded by `lock`
};

// Sends under the mutex; a send to a main loop that has gone is dropped.
inline void send_app_event(GuardedSender& target, AppEvent event) {
    std::lock_guard guard(target.lock);
    target.sender.send(std::move(event));
}

// The control command `panel`: ShowPanel without a position.
inline void request_panel(GuardedSender& target) { send_app_event(target, app_event::ShowPanel{}); }

}  // namespace velmora
