// The status records shared by the agent's threads, its processes and its
// files: View (with Agent, Phase, UpdateState), Settings, SyncStatus and
// SetupError, with their JSON forms, input rules and debug texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "status/json.h"
#include "util/result.h"

namespace velmora {

enum class Phase : std::uint8_t {
    SettingUp,
    Approving,
    Connecting,
    Connected,
    Reconnecting,
    NotConnected,
    Disconnecting,
    Stopped,
};

enum class UpdateState : std::uint8_t { Idle, Checking, UpToDate, Ready, Manual, Failed };

std::string_view phase_json_name(Phase phase);   // "setting_up"
std::string_view phase_debug_name(Phase phase);  // "SettingUp"
std::string_view update_state_json_name(UpdateState state);

struct Agent {
    std::string id;
    std::string name;
    bool working = false;

    friend bool operator==(const Agent&, const Agent&) = default;
};

// The local port on which the sync application takes the approval; the
// approval link points at it.
inline constexpr int approval_port = 34338;

struct View {
    Phase phase = Phase::SettingUp;
    std::optional<std::string> detail;
    std::optional<std::uint8_t> percent;
    std::string computer;
    bool installed = false;
    std::vector<Agent> agents;
    std::optional<std::string> approval_url;
    bool approval_opened = false;
    bool start_at_login = false;
    bool can_start_at_login = false;
    std::string version;
    UpdateState update = UpdateState::Idle;
    std::optional<std::string> update_version;
    bool busy = false;
    bool tray = false;
    bool can_uninstall = false;
    std::string log_path;

    // Every field counts: a change of any of them is a change to publish.
    friend bool operator==(const View&, const View&) = default;
};

inline View clone_view(const View& view) { return view; }

// "A", "A and B", "A, B and C": the agents' names for a sentence.
std::string join_agent_names(const std::vector<Agent>& agents);

Json view_to_json(const View& view);
// Object or array form, by the strict input rules.
[[nodiscard]] Result<View> view_from_json(const Json& value);
// A whole file's text holding one View (repeated keys refused).
[[nodiscard]] Result<View> view_from_file_text(std::string_view text);

struct Settings {
    std::optional<bool> start_at_login;  // never chosen counts as on
    bool disconnected = false;
    std::optional<std::string> sync_version;
    std::optional<std::string> update_attempted;

    friend bool operator==(const Settings&, const Settings&) = default;
};

[[nodiscard]] Result<Settings> settings_from_file_text(std::string_view text);
// The exact bytes of sync-app.json.
std::string settings_file_text(const Settings& settings);

struct SyncStatus {
    std::optional<std::int64_t> pid;
    std::string status;
    std::optional<std::string> cause;
    std::optional<std::string> checked_at;

    friend bool operator==(const SyncStatus&, const SyncStatus&) = default;
};

[[nodiscard]] Result<SyncStatus> sync_status_from_file_text(std::string_view text);

struct SetupError {
    std::string plain;   // one of the fixed sentences shown to the user
    std::string detail;  // "{step}: {cause}" for the log
    bool offline = false;
};

// Setup, download, install and start steps fail with a SetupError.
template <typename T>
using SetupResult = Result<T, SetupError>;

// `SetupError { plain: "…", detail: "…", offline: false }`
std::string debug_text(const SetupError& error);
// A text quoted and escaped as the debug form writes it.
std::string debug_quote(std::string_view text);

}  // namespace velmora
