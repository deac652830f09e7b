// What the tray shows and does, free of D-Bus: the pictures, the label,
// tool tip and status for each phase, the menu and its actions. The bus
// service (tray_service.h) reads it under its lock and calls its actions.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "status/messages.h"
#include "status/records.h"

namespace velmora {

// One picture as IconPixmap carries it: 4 bytes a pixel, alpha, red, green,
// blue, rows top to bottom.
struct TrayIcon {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> data;
};

using TrayIconSet = std::vector<TrayIcon>;
// 0 connected, 1 work in progress, 2 the user is needed.
using TrayIconSets = std::array<TrayIconSet, 3>;

// Decodes an image (any format the decoder knows from its content) to a
// TrayIcon; none when it does not decode.
[[nodiscard]] std::optional<TrayIcon> png_to_tray_icon(std::span<const unsigned char> image);
// png_to_tray_icon of each image in order; one that does not decode is left out.
TrayIconSet load_tray_icon_set(std::span<const std::span<const unsigned char>> images);
// The three sets from the pictures built into the executable (22, 32, 48, 64 px).
TrayIconSets load_embedded_tray_icon_sets();

inline constexpr std::string_view tray_id = "velmora-sync";
inline constexpr std::string_view tray_title = "Velmora Sync";

std::string_view tray_label(Phase phase);
// Which of the three icon sets a phase shows.
std::size_t tray_icon_set_index(Phase phase);
// The tool tip's description: the label, or the label without its trailing
// "…" then ". " and the detail.
std::string tray_tool_tip_text(Phase phase, const std::optional<std::string>& detail);
// "NeedsAttention" for stopped, else "Active".
std::string_view tray_status(Phase phase);
// Activate's point as ShowPanel carries it: none unless x or y is positive.
std::optional<std::pair<int, int>> tray_activate_position(std::int32_t x, std::int32_t y);

// What the follower last handed the service: a phase and a detail.
using TrayState = std::pair<Phase, std::optional<std::string>>;
// Whether the follower hands over (phase, detail) after `last` (none before
// its first pass): a new phase, a detail that came or went, or a new text.
bool tray_push_needed(const std::optional<TrayState>& last, Phase phase, const std::optional<std::string>& detail);

enum class TrayAction { none, show, open, quit };

struct TrayMenuItem {
    std::int32_t id = 0;  // stable across phases; 0 is the menu's root
    bool separator = false;
    std::string label;  // empty for a separator
    bool enabled = true;
    TrayAction action = TrayAction::none;
};

// The six entries, in order: the phase's label (disabled), a separator,
// Show, Open, a separator, Quit.
std::vector<TrayMenuItem> tray_menu(Phase phase);

// Which of the published values an update changed.
struct TrayChanges {
    bool icon = false;
    bool tool_tip = false;
    bool status = false;
    bool menu = false;
    bool any() const { return icon || tool_tip || status || menu; }
};

// The tray model. The service owns it and calls it only under its lock.
class SyncTray {
public:
    SyncTray(Phase phase, std::optional<std::string> detail, std::shared_ptr<const TrayIconSets> icon_sets,
             AppEventChannel::Sender events);
    SyncTray(const SyncTray&) = delete;
    SyncTray& operator=(const SyncTray&) = delete;

    Phase phase() const { return phase_; }
    const std::optional<std::string>& detail() const { return detail_; }
    const TrayIconSet& icon_pixmap() const { return (*icon_sets_)[tray_icon_set_index(phase_)]; }
    std::string tool_tip() const { return tray_tool_tip_text(phase_, detail_); }
    std::string_view status() const { return tray_status(phase_); }
    std::vector<TrayMenuItem> menu() const { return tray_menu(phase_); }

    // Sets phase and detail; says what that changed.
    TrayChanges update(Phase phase, std::optional<std::string> detail);

    // Activate(x, y): ShowPanel, at the point when the rule allows.
    void activate(std::int32_t x, std::int32_t y);
    // Carries out a menu entry's action (none for the label and separators).
    void run(TrayAction action);

private:
    Phase phase_;
    std::optional<std::string> detail_;
    std::shared_ptr<const TrayIconSets> icon_sets_;
    GuardedSender events_;  // taken while the service holds its model lock
};

// The model as the bus objects (item and menu) and the service share it.
struct TrayModelCell {
    explicit TrayModelCell(std::unique_ptr<SyncTray> m) : model(std::move(m)) {}

    std::mutex lock;
    std::unique_ptr<SyncTray> model;  // guarded by lock
    std::uint32_t revision = 1;       // guarded by lock; grows with every menu change
};

}  // namespace velmora
