// Messages to the engine thread.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "util/channel.h"

namespace velmora {

namespace engine_command {
// handle_start sets both open_browser and interactive from this flag.
struct Start {
    bool interactive = false;
};
struct Connect {};
struct OpenApprovalLink {};
// Handled exactly like Connect.
struct TryAgain {};
struct Disconnect {};
// On unless a sender sets it off.
struct SetStartAtLogin {
    bool on = true;
};
struct CheckForUpdates {
    bool manual = false;
};
struct InstallUpdate {};
struct RescanAgents {};
struct Uninstall {};
// generation names the child run the line came from; handle_child_line receives it with the line.
struct ChildLine {
    std::uint64_t generation = 0;
    std::string line;
};
// Carries the child run's generation and the reason text to handle_child_exit.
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

}  // namespace velmora
