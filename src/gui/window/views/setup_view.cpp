/*
 * Draws the setup window's two columns and the opening placeholder. draw_setup_view draws the left
 * column first, because that column's content height sets how tall the picture column is drawn and
 * is the value returned. The left column turns the View's install flag, phase, percent, detail and
 * agents into three step rows, an optional progress track, a line under the steps and one phase
 * control. A click either closes the viewport or goes out through run_action or send_request.
 * cover_crop gives the photo's centred texture range.
 */
#include "gui/window/views/setup_view.h"

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "gui/window/actions.h"
#include "status/json.h"

namespace velmora {

namespace {

// The column's minimum height and where the check box sits in it: the
// window's 316 less its bottom margin of 28 and the box's 16.
constexpr float min_height = 316;
constexpr float checkbox_top = 272;

// The picture column's own blue, under the photo; it is the same in both
// themes, so it is no entry of the palette.
constexpr ImU32 picture_blue = IM_COL32(0x2f, 0x5b, 0xea, 255);
// #1c3fbf at 40 % over the photo, in straight alpha: the renderer blends
// with the source alpha, so the colour goes in unmultiplied.
constexpr ImU32 picture_overlay = IM_COL32(0x1c, 0x3f, 0xbf, 102);

// The single control under the steps: a button when it has an action or is Done, otherwise a muted
// text label.
struct Control {
    std::string_view label;
    std::string_view action;  // empty: a plain label, no button
    bool done = false;        // the Done button closes the window itself
};

// Maps each phase to its control. Only Approving varies: once the approval page was opened it
// offers to open it again. The in-progress phases get a label with no action.
Control setup_control(const View& view) {
    switch (view.phase) {
        case Phase::SettingUp:
            return {"Setting up\u2026", {}};
        case Phase::Approving:
            return view.approval_opened ? Control{"Open the page again", "open-approval"}
                                        : Control{"Connect", "connect"};
        case Phase::Connecting:
        case Phase::Reconnecting:
            return {"Connecting\u2026", {}};
        case Phase::Connected:
            return {"Done", {}, true};
        case Phase::NotConnected:
            return {"Connect", "connect"};
        case Phase::Disconnecting:
            return {"Disconnecting\u2026", {}};
        case Phase::Stopped:
            return {"Try again", "retry"};
    }
    // Reached only for a phase value outside the listed ones, and it draws as an empty plain
    // label.
    return {};
}

// The sentence under the steps, or none.
std::optional<std::string_view> line_under_steps(const View& view) {
    switch (view.phase) {
        case Phase::Approving:
            if (view.approval_opened) return "Sign in to Velmora in your browser and press Connect.";
            return std::nullopt;
        case Phase::Connecting:
        case Phase::Reconnecting:
        case Phase::NotConnected:
        case Phase::Stopped:
            // These phases show the View's detail text only when it has one.
            if (view.detail) return *view.detail;
            return std::nullopt;
        case Phase::SettingUp:
        case Phase::Connected:
        case Phase::Disconnecting:
            return std::nullopt;
    }
    return std::nullopt;
}

// Title, steps, progress, the line under the steps, the control and the check
// box; returns the content height.
float draw_left_column(Ui& ui, WindowApp& app, Viewport& viewport, float left, float top, const View& view) {
    const Palette& p = ui.palette;
    const float x = left + 30;
    float y = top + 28;
    // y moves down by what paint_spoken returns plus a 12-point gap. The title reads as done only
    // in the Connected phase.
    y += paint_spoken(ui, "title", x, y,
                      view.phase == Phase::Connected ? "This computer is ready" : "Getting this computer ready",
                      TextStyle{.family = Family::Outfit,
                                .size = 26,
                                .colour = p.text.u32(),
                                .line_height = 28.6f,
                                .letter_spacing = -0.03f,
                                .wrap_width = 326}) +
         12;

    // Before install, the first step turns to Attention only in the Stopped phase and otherwise
    // stays Pending.
    if (view.installed) {
        y = setup_step_row(ui, x, y, StepState::Done, "Velmora Sync installed", 326);
    } else {
        y = setup_step_row(ui, x, y, view.phase == Phase::Stopped ? StepState::Attention : StepState::Pending,
                           "Installing Velmora Sync", 326);
    }

    if (!view.installed && view.phase == Phase::SettingUp) {
        if (view.percent) {
            // The track sits in the bottom of the first step's row.
            const float percent = std::min<float>(*view.percent, 100);
            ui.draw.AddRectFilled(ImVec2(left + 60, y - 4), ImVec2(left + 356, y), p.line.u32(), 2);
            if (percent > 0) {
                ui.draw.AddRectFilled(ImVec2(left + 60, y - 4), ImVec2(left + 60 + percent * 296 / 100, y),
                                      p.button.u32(), 2);
            }
            y += 6;
        }
        y += paint_spoken(
                 ui, "detail", left + 60, y, view.detail ? std::string_view(*view.detail) : std::string_view(),
                 TextStyle{
                     .family = Family::Proportional, .size = 12, .colour = p.text_muted.u32(), .wrap_width = 296}) +
             4;
    }

    // Each name cut to what the row can show, so that no frame copies a
    // name of any length.
    std::vector<Agent> shown_agents;
    for (const Agent& agent : view.agents) shown_agents.push_back(shown_agent(agent, step_text_style(p, 326)));
    const std::string names = join_agent_names(shown_agents);
    // The agents step waits for the install. After it, an empty list of names turns the step to
    // Attention and adds a hint drawn 6 points up into the row's bottom.
    if (!view.installed) {
        y = setup_step_row(ui, x, y, StepState::Pending, "Find your agents", 326);
    } else if (!names.empty()) {
        y = setup_step_row(ui, x, y, StepState::Done, "Found " + names, 326);
    } else {
        y = setup_step_row(ui, x, y, StepState::Attention, "No agents found yet", 326);
        y += paint_spoken(
            ui, "no agents", left + 60, y - 6, "Install Claude Code or Codex to use them from your boards.",
            TextStyle{.family = Family::Proportional, .size = 12, .colour = p.text_muted.u32(), .wrap_width = 296});
    }

    y = view.phase == Phase::Connected ? setup_step_row(ui, x, y, StepState::Done, "Connected to your account", 326)
                                       : setup_step_row(ui, x, y, StepState::Pending, "Connect to your account", 326);

    if (const auto line = line_under_steps(view)) {
        y += 4 +
             paint_spoken(
                 ui, "under steps", x, y + 4, *line,
                 TextStyle{
                     .family = Family::Proportional, .size = 13, .colour = p.text_secondary.u32(), .wrap_width = 326});
    }

    y += 14;
    const Control control = setup_control(view);
    // Controls with no action, except Done, become a muted label centred on y+18, the middle of
    // the 36-point button slot. y_end below counts that slot either way, so the rows beneath stay
    // put when a button turns into a label.
    if (control.action.empty() && !control.done) {
        const LaidText& label = ui.texts.get(
            control.label, TextStyle{.family = Family::Proportional, .size = 13, .colour = p.text_muted.u32()});
        paint_text(ui.draw, ImVec2(x, y + 18 - label.size.y / 2), label);
        record_label(ui, ImRect(x, y + 18 - label.size.y / 2, x + label.size.x, y + 18 + label.size.y / 2), "state",
                     control.label);
    } else {
        // The button is 44 points wider than its Semibold label.
        const float width =
            ui.texts.get(control.label, TextStyle{.family = Family::Semibold, .size = 13.5f}).size.x + 44;
        if (primary_button(ui, ImRect(x, y, x + width, y + 36), control.label, true, 18)) {
            // Done closes the window here; every other button passes its action string to
            // run_action.
            if (control.done)
                viewport.close();
            else
                run_action(app, control.action);
        }
    }
    const float y_end = y + 36 + 24;

    // The check box row sits at top+272 unless the content above reaches lower. With top 0 and
    // y_end 250 the row sits at 272; with y_end 300 it sits at 300.
    const float row_y = std::max(top + checkbox_top, y_end);
    if (view.can_start_at_login && start_at_login_row(ui, view.start_at_login, x, row_y)) {
        // The box follows the next View, not the click.
        send_request(app, Json{{"cmd", "start-at-login"}, {"on", !view.start_at_login}});
    }
    // With the box, the height is its row, the 16-point box and the 28-point margin; without it,
    // the row and the margin. With top 0 and row_y 272 that gives 316, and nothing below 316 is
    // returned.
    return std::max(min_height, view.can_start_at_login ? row_y + 16 + 28 - top : row_y + 28 - top);
}

// The picture column spans left+380 to left+630 and is inset 10 points at the top and bottom of
// the left column's height, so it grows with that column.
void draw_right_column(Ui& ui, const WindowApp& app, float left, float top, float height, const View& view) {
    const ImVec2 min(left + 380, top + 10);
    const ImVec2 max(left + 630, top + height - 10);
    // The blue goes first, so it still shows when no photo texture was loaded.
    ui.draw.AddRectFilled(min, max, picture_blue, 10);
    // The photo is drawn only with a texture and positive sizes, which keeps cover_crop from
    // dividing by zero.
    if (app.icons && app.icons->photo.id != nullptr && app.icons->photo.width > 0 && app.icons->photo.height > 0) {
        const Texture& photo = app.icons->photo;
        const CoverCrop crop =
            cover_crop(static_cast<float>(photo.width), static_cast<float>(photo.height), max.x - min.x, max.y - min.y);
        ui.draw.AddImageRounded(photo.id, min, max, crop.uv_min, crop.uv_max, IM_COL32_WHITE, 10);
    }
    ui.draw.AddRectFilled(min, max, picture_overlay, 10);
    paint_at(ui, left + 398, top + 30, "bring your agent to your team's board",
             TextStyle{.family = Family::Outfit,
                       .size = 27,
                       .colour = IM_COL32_WHITE,
                       .line_height = 30.2f,
                       .letter_spacing = -0.035f,
                       .wrap_width = 218});

    const std::map<std::string, AgentTexture, std::less<>> no_textures;  // empty: letter badges
    const auto& textures = app.icons ? app.icons->agents : no_textures;
    // Agent cards sit 66 points above the column's top+height. They are 38-point white squares
    // spaced 46 apart, at most four, each with a 20-point icon inset 9.
    const float card_top = top + height - 66;
    const std::size_t cards = std::min<std::size_t>(view.agents.size(), 4);
    for (std::size_t i = 0; i < cards; ++i) {
        const float card_left = left + 398 + 46 * static_cast<float>(i);
        ui.draw.AddRectFilled(ImVec2(card_left, card_top), ImVec2(card_left + 38, card_top + 38), IM_COL32_WHITE, 10);
        const Agent& agent = view.agents[i];
        draw_agent_icon(ui, textures, agent.id, agent.name,
                        ImRect(card_left + 9, card_top + 9, card_left + 29, card_top + 29), true);
    }
}

}  // namespace

// scale is the larger of the two ratios, so the scaled image covers the panel in both directions,
// and u and v are the visible fractions. An image of 1000 x 500 in a 250 x 296 panel gives scale
// 0.592, u 0.422 and v 1, so uv runs from (0.289, 0) to (0.711, 1). Image sizes must be positive.
CoverCrop cover_crop(float image_w, float image_h, float panel_w, float panel_h) {
    const float scale = std::max(panel_w / image_w, panel_h / image_h);
    const float u = panel_w / (scale * image_w);
    const float v = panel_h / (scale * image_h);
    return CoverCrop{ImVec2(0.5f - u / 2, 0.5f - v / 2), ImVec2(0.5f + u / 2, 0.5f + v / 2)};
}

void draw_opening_state(Ui& ui, const ImRect& area) {
    const LaidText& laid =
        ui.texts.get("Opening Velmora Sync\u2026",
                     TextStyle{.family = Family::Proportional, .size = 13, .colour = ui.palette.text_muted.u32()});
    const ImVec2 centre = area.GetCenter();
    paint_text(ui.draw, ImVec2(centre.x - laid.size.x / 2, centre.y - laid.size.y / 2), laid);
}

float draw_setup_view(Ui& ui, WindowApp& app, Viewport& viewport, const ImRect& area, const View& view) {
    // Scopes both columns' widget IDs under "setup"; the PopID below must pair with it.
    ImGui::PushID("setup");
    const float height = draw_left_column(ui, app, viewport, area.Min.x, area.Min.y, view);
    draw_right_column(ui, app, area.Min.x, area.Min.y, height, view);
    ImGui::PopID();
    return height;
}

}  // namespace velmora
