#include "gui/tray/tray_model.h"

#include "home/paths.h"
#include "procs/open_url.h"

namespace velmora {

std::string_view tray_label(Phase phase) {
    switch (phase) {
        case Phase::SettingUp:
            return "Setting up\u2026";
        case Phase::Approving:
            return "Waiting for you to approve this computer";
        case Phase::Connecting:
            return "Connecting\u2026";
        case Phase::Connected:
            return "Connected";
        case Phase::Reconnecting:
            return "Reconnecting\u2026";
        case Phase::NotConnected:
            return "Not connected";
        case Phase::Disconnecting:
            return "Disconnecting\u2026";
        case Phase::Stopped:
            return "Needs your attention";
    }
    return "";
}

std::size_t tray_icon_set_index(Phase phase) {
    switch (phase) {
        case Phase::Connected:
            return 0;
        case Phase::SettingUp:
        case Phase::Connecting:
        case Phase::Reconnecting:
        case Phase::Disconnecting:
            return 1;
        case Phase::Approving:
        case Phase::NotConnected:
        case Phase::Stopped:
            return 2;
    }
    return 2;
}

std::string tray_tool_tip_text(Phase phase, const std::optional<std::string>& detail) {
    std::string_view label = tray_label(phase);
    if (!detail) return std::string(label);
    constexpr std::string_view ellipsis = "\u2026";
    while (label.ends_with(ellipsis)) label.remove_suffix(ellipsis.size());
    std::string text(label);
    text += ". ";
    text += *detail;
    return text;
}

std::string_view tray_status(Phase phase) { return phase == Phase::Stopped ? "NeedsAttention" : "Active"; }

std::optional<std::pair<int, int>> tray_activate_position(std::int32_t x, std::int32_t y) {
    if (x > 0 || y > 0) return std::pair<int, int>(x, y);
    return std::nullopt;
}

bool tray_push_needed(const std::optional<TrayState>& last, Phase phase, const std::optional<std::string>& detail) {
    return !last || last->first != phase || last->second != detail;
}

std::vector<TrayMenuItem> tray_menu(Phase phase) {
    auto entry = [](std::int32_t id, std::string label, bool enabled, TrayAction action) {
        return TrayMenuItem{
            .id = id, .separator = false, .label = std::move(label), .enabled = enabled, .action = action};
    };
    auto separator = [](std::int32_t id) {
        return TrayMenuItem{.id = id, .separator = true, .label = {}, .enabled = true, .action = TrayAction::none};
    };
    return {
        entry(1, std::string(tray_label(phase)), false, TrayAction::none),
        separator(2),
        entry(3, "Show Velmora Sync", true, TrayAction::show),
        entry(4, "Open Velmora", true, TrayAction::open),
        separator(5),
        entry(6, "Quit Velmora Sync", true, TrayAction::quit),
    };
}

SyncTray::SyncTray(Phase phase, std::optional<std::string> detail, std::shared_ptr<const TrayIconSets> icon_sets,
                   AppEventChannel::Sender events)
    : phase_(phase), detail_(std::move(detail)), icon_sets_(std::move(icon_sets)), events_(std::move(events)) {}

TrayChanges SyncTray::update(Phase phase, std::optional<std::string> detail) {
    TrayChanges changes;
    changes.icon = tray_icon_set_index(phase) != tray_icon_set_index(phase_);
    changes.tool_tip = tray_tool_tip_text(phase, detail) != tool_tip();
    changes.status = tray_status(phase) != status();
    changes.menu = tray_label(phase) != tray_label(phase_);
    phase_ = phase;
    detail_ = std::move(detail);
    return changes;
}

void SyncTray::activate(std::int32_t x, std::int32_t y) {
    send_app_event(events_, app_event::ShowPanel{tray_activate_position(x, y)});
}

void SyncTray::run(TrayAction action) {
    switch (action) {
        case TrayAction::none:
            return;
        case TrayAction::show:
            send_app_event(events_, app_event::ShowWindow{});
            return;
        // Whether the browser came up is not the tray's to report.
        case TrayAction::open:
            (void)xdg_open(hosted_app_url());
            return;
        case TrayAction::quit:
            send_app_event(events_, app_event::Quit{});
            return;
    }
}

}  // namespace velmora
