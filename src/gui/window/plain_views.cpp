#include "gui/window/plain_views.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "gui/window/actions.h"
#include "gui/window/frame.h"
#include "status/json.h"

namespace velmora {

namespace {

// The phase's control: a button with its action, or a plain label.
struct PhaseControl {
    std::string_view label;
    std::string_view action;  // empty: a label (setup) or a disabled button
};

constexpr std::string_view done_action = "done";

PhaseControl setup_control(const View& view) {
    switch (view.phase) {
        case Phase::SettingUp: return {"Setting up\u2026", {}};
        case Phase::Approving:
            return view.approval_opened ? PhaseControl{"Open the page again", "open-approval"}
                                        : PhaseControl{"Connect", "connect"};
        case Phase::Connecting:
        case Phase::Reconnecting: return {"Connecting\u2026", {}};
        case Phase::Connected: return {"Done", done_action};
        case Phase::NotConnected: return {"Connect", "connect"};
        case Phase::Disconnecting: return {"Disconnecting\u2026", {}};
        case Phase::Stopped: return {"Try again", "retry"};
    }
    return {};
}

PhaseControl compact_control(const View& view) {
    switch (view.phase) {
        case Phase::SettingUp: return {"Setting up\u2026", {}};
        case Phase::Approving:
            return view.approval_opened ? PhaseControl{"Open the page again", "open-approval"}
                                        : PhaseControl{"Connect", "connect"};
        case Phase::Connecting:
        case Phase::Connected:
        case Phase::Reconnecting: return {"Open Velmora", "open-velmora"};
        case Phase::NotConnected: return {"Connect", "connect"};
        case Phase::Disconnecting: return {"Disconnecting\u2026", {}};
        case Phase::Stopped: return {"Try again", "retry"};
    }
    return {};
}

std::string detail_text(const View& view) {
    std::string text = view.detail.value_or("");
    if (view.percent) text += fmt::format("{}{}%", text.empty() ? "" : " ", *view.percent);
    return text;
}

void toggle_start_at_login(WindowApp& app, const View& view) {
    send_request(app, Json{{"cmd", "start-at-login"}, {"on", !view.start_at_login}});
}

// Draws `text` at (x, y) and returns its height.
float paint_line(Ui& ui, float x, float y, std::string_view text, const TextStyle& style) {
    const LaidText laid = layout_text(text, style);
    if (!text.empty()) paint_text(ui.draw, ImVec2(x, y), laid);
    return laid.size.y;
}

// The version line and the update control; returns the bottom of the footer.
float version_footer(Ui& ui, WindowApp& app, const View& view, float y, float left, float right) {
    const Palette& p = ui.palette;
    ImGui::PushID("footer");
    ui.draw.AddLine(ImVec2(left, y + 12.5f), ImVec2(right, y + 12.5f), p.line.u32(), 1);
    const float line_height =
        paint_line(ui, left, y + 22, "Version " + view.version,
                   TextStyle{.family = Family::Proportional, .size = 12, .colour = p.text_muted.u32()});
    std::string label;
    std::string_view action;
    switch (view.update) {
        case UpdateState::Idle: label = "Check for updates", action = "check-for-updates"; break;
        case UpdateState::Checking: label = "Checking\u2026"; break;
        case UpdateState::UpToDate: label = "Up to date"; break;
        case UpdateState::Ready: label = "Restart to update", action = "restart-to-update"; break;
        case UpdateState::Manual: label = "Get version " + view.update_version.value_or(""), action = "download"; break;
        case UpdateState::Failed: label = "Couldn't check for updates", action = "check-for-updates"; break;
    }
    if (action.empty()) {
        const LaidText laid =
            layout_text(label, TextStyle{.family = Family::Proportional, .size = 12, .colour = p.text_muted.u32()});
        paint_text(ui.draw, ImVec2(right - laid.size.x, y + 22), laid);
    } else if (text_link(ui, Align::Right, false, label, p.accent.u32(), right, y + 22, 12).clicked) {
        run_action(app, action);
    }
    ImGui::PopID();
    return y + 22 + line_height + 16;
}

float draw_plain_setup(Ui& ui, WindowApp& app, Viewport& viewport, const ImRect& area, const View& view) {
    const Palette& p = ui.palette;
    const float left = area.Min.x + 30;
    const float top = area.Min.y;
    float y = top + 28;
    y += paint_line(ui, left, y,
                    view.phase == Phase::Connected ? "This computer is ready" : "Getting this computer ready",
                    TextStyle{.family = Family::Outfit, .size = 26, .colour = p.text.u32(), .line_height = 28.6f,
                              .letter_spacing = -0.03f, .wrap_width = 326}) +
         12;
    y += paint_line(ui, left, y, phase_label(view),
                    TextStyle{.family = Family::Semibold, .size = 13, .colour = phase_colour(view, p).u32()});
    const std::string detail = detail_text(view);
    if (!detail.empty()) {
        y += 4 + paint_line(ui, left, y + 4, detail,
                            TextStyle{.family = Family::Proportional, .size = 13, .colour = p.text_secondary.u32(),
                                      .wrap_width = 326});
    }
    y += 14;
    ImGui::PushID("main");
    const PhaseControl control = setup_control(view);
    if (control.action.empty()) {
        const LaidText laid = layout_text(
            control.label, TextStyle{.family = Family::Proportional, .size = 13, .colour = p.text_muted.u32()});
        paint_text(ui.draw, ImVec2(left, y + 18 - laid.size.y / 2), laid);
    } else {
        const float width = layout_text(control.label, TextStyle{.family = Family::Semibold, .size = 13.5f}).size.x + 44;
        if (primary_button(ui, ImRect(left, y, left + width, y + 36), control.label, true, 18)) {
            if (control.action == done_action) viewport.close();
            else run_action(app, control.action);
        }
    }
    const float y_end = y + 36 + 24;
    const float row_y = std::max(top + 272, y_end);
    if (view.can_start_at_login && start_at_login_row(ui, view.start_at_login, left, row_y)) {
        toggle_start_at_login(app, view);
    }
    ImGui::PopID();
    const LaidText version = layout_text("Version " + view.version,
                                         TextStyle{.family = Family::Proportional, .size = 12, .colour = p.text_muted.u32()});
    paint_text(ui.draw, ImVec2(area.Min.x + 610 - version.size.x, row_y + 8 - version.size.y / 2), version);
    return std::max(316.0f, view.can_start_at_login ? row_y + 16 + 28 - top : row_y + 28 - top);
}

float draw_plain_compact(Ui& ui, WindowApp& app, const ImRect& area, const View& view) {
    const Palette& p = ui.palette;
    const float left = area.Min.x + 16;
    const float right = area.Min.x + 324;
    const float top = area.Min.y;
    if (app.icons && app.icons->mark.id != nullptr) {
        paint_image_tinted(ui, app.icons->mark, ImRect(left, top + 17, left + 32, top + 49), IM_COL32_WHITE, 7.5f);
    }
    paint_line(ui, area.Min.x + 58, top + 16, "Velmora Sync",
               TextStyle{.family = Family::Outfit, .size = 17, .colour = p.text.u32(), .letter_spacing = -0.02f});
    paint_line(ui, area.Min.x + 58, top + 38, phase_label(view),
               TextStyle{.family = Family::Semibold, .size = 12, .colour = phase_colour(view, p).u32()});
    float y = top + 60;

    if (app.dialog) {
        ImGui::PushID("dialog");
        const bool disconnect = *app.dialog == ConfirmDialog::Disconnect;
        y += 14 + paint_line(ui, left, y + 14,
                             disconnect ? "Disconnect this computer from your Velmora account?"
                                        : "Remove Velmora Sync from this computer?",
                             TextStyle{.family = Family::Semibold, .size = 15, .colour = p.text.u32(), .wrap_width = 308});
        y += 14;
        if (primary_button(ui, ImRect(left, y, left + 150, y + 36), disconnect ? "Disconnect" : "Remove", true, 8)) {
            send_command(app, disconnect ? "disconnect" : "uninstall");
            app.dialog.reset();
            app.settings_open = false;
        }
        const ImRect cancel(area.Min.x + 174, y, right, y + 36);
        stroke_rect(ui.draw, cancel.Min, cancel.Max, 8, 1, p.line.u32(), StrokeSide::Inside);
        const LaidText label =
            layout_text("Cancel", TextStyle{.family = Family::Semibold, .size = 13.5f, .colour = p.text.u32()});
        paint_text(ui.draw, ImVec2(cancel.GetCenter().x - label.size.x / 2, cancel.GetCenter().y - label.size.y / 2),
                   label);
        if (interact_button(ui, cancel, "cancel", "Cancel", 8).clicked) app.dialog.reset();
        ImGui::PopID();
        return version_footer(ui, app, view, y + 36, left, right) - top;
    }

    if (app.settings_open) {
        ImGui::PushID("settings");
        y += 14;
        if (view.can_start_at_login && start_at_login_row(ui, view.start_at_login, left, y)) {
            toggle_start_at_login(app, view);
        }
        if (view.can_start_at_login) y += 26;
        if (text_link(ui, Align::Left, false, "Check for updates", p.text.u32(), left, y, 13).clicked) {
            run_action(app, "check-for-updates");
        }
        y += 26;
        const auto back = text_link(ui, Align::Left, false, "Back", p.text_secondary.u32(), left, y, 13);
        if (back.clicked) app.settings_open = false;
        if (text_link(ui, Align::Right, false, "Quit", p.text_secondary.u32(), right, y, 13).clicked) {
            run_action(app, "quit");
        }
        ImGui::PopID();
        return version_footer(ui, app, view, back.rect.Max.y, left, right) - top;
    }

    ImGui::PushID("main");
    const std::string detail = detail_text(view);
    if (!detail.empty()) {
        y += 14 + paint_line(ui, left, y + 14, detail,
                             TextStyle{.family = Family::Proportional, .size = 13, .colour = p.text_secondary.u32(),
                                       .wrap_width = 308});
    }
    y += 14;
    const PhaseControl control = compact_control(view);
    if (primary_button(ui, ImRect(left, y, right, y + 36), control.label, !control.action.empty(), 8)) {
        run_action(app, control.action);
    }
    y += 36 + 12;
    const auto settings = text_link(ui, Align::Left, false, "Settings", p.text_secondary.u32(), left, y, 13);
    if (settings.clicked) app.settings_open = true;
    if (text_link(ui, Align::Right, false, "Quit", p.text_secondary.u32(), right, y, 13).clicked) {
        run_action(app, "quit");
    }
    ImGui::PopID();
    return version_footer(ui, app, view, settings.rect.Max.y, left, right) - top;
}

}  // namespace

std::string_view phase_label(const View& view) {
    switch (view.phase) {
        case Phase::SettingUp: return "Setting up\u2026";
        case Phase::Approving: return view.approval_opened ? "Waiting for approval" : "Not connected";
        case Phase::Connecting: return "Connecting\u2026";
        case Phase::Connected: return "Connected";
        case Phase::Reconnecting: return "Reconnecting\u2026";
        case Phase::NotConnected: return "Not connected";
        case Phase::Disconnecting: return "Disconnecting\u2026";
        case Phase::Stopped: return "Stopped";
    }
    return "";
}

Colour phase_colour(const View& view, const Palette& palette) {
    switch (view.phase) {
        case Phase::Approving: return view.approval_opened ? palette.accent : palette.text_muted;
        case Phase::Connected: return palette.success;
        case Phase::Stopped: return attention_colour(palette);
        default: return palette.text_muted;
    }
}

void draw_opening_state(Ui& ui, const ImRect& area) {
    const LaidText laid = layout_text(
        "Opening Velmora Sync\u2026",
        TextStyle{.family = Family::Proportional, .size = 13, .colour = ui.palette.text_muted.u32()});
    const ImVec2 centre = area.GetCenter();
    paint_text(ui.draw, ImVec2(centre.x - laid.size.x / 2, centre.y - laid.size.y / 2), laid);
}

void draw_window(Ui& ui, WindowApp& app, Viewport& viewport, const ImRect& area, const std::optional<View>& view) {
    if (!view) {
        draw_opening_state(ui, area);
        return;
    }
    const float content_height = app.kind == WindowKind::Setup ? draw_plain_setup(ui, app, viewport, area, *view)
                                                               : draw_plain_compact(ui, app, area, *view);
    apply_height_rule(app, viewport, content_height);
}

}  // namespace velmora
