/*
 * Draws the compact view top-down, with each step taking a y and returning the y below what it
 * drew. draw_compact_view chains the steps: the header, then either a confirm dialog or the status
 * card followed by the agents section or the settings list, then the version footer. `app.dialog`
 * and `app.settings_open` pick the branch, and the buttons and links drawn here set them, so a
 * click shows its effect from the next frame on. Texts built from view data are cut with
 * `shown_part`, using the style they are later laid out with. Each section pushes its own ImGui ID
 * scope so the same labels in different sections stay apart.
 */
#include "gui/window/views/compact_view.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "gui/window/actions.h"
#include "procs/open_url.h"
#include "status/json.h"

namespace velmora {

namespace {

// The content column; the right edge assumes the window's width of 340.
constexpr float column_left = 16;
// 340 less the 16 of column_left, so both margins match and the column is 308 wide, the wrap width
// the dialog and the empty-agents text use.
constexpr float column_right = 324;
// Agent and settings rows share this height, and their contents centre on row_top + 19, half of
// it.
constexpr float row_height = 38;
// At most two lines of a long computer name show under the product name.
constexpr float computer_max_height = 32;

// A 1-point rule whose top edge is at `y`, covering whole pixels.
void rule(Ui& ui, float left, float right, float y) {
    // The filled rectangle runs from y to y + 1, one unit tall, below the given y.
    ui.draw.AddRectFilled(ImVec2(left, y), ImVec2(right, y + 1), ui.palette.line.u32());
}

// The card's body; its texts are cut to what it shows before they are
// copied into the card.
TextStyle card_body_style(const Palette& p) {
    // 284 is the card's 308 width less its 12 of padding on each side. The same style both cuts
    // the text and lays it out in draw_status_card, so the cut text fits the laid text.
    return TextStyle{.family = Family::Semibold, .size = 13, .colour = p.text.u32(), .wrap_width = 284};
}

// The texts and colours of one status card; both colours are converted with u32() only when drawn.
struct Card {
    std::string heading;
    std::string body;
    Colour heading_colour;
    Colour fill;
};

// Nullopt means no card. Neutral phases show one only when the view carries a detail, Connected
// only while an agent works, and Disconnecting never.
std::optional<Card> status_card(const View& view, const Palette& p) {
    // The detail cut to what the card body shows, or an empty string when the view has none.
    const auto detail = [&] {
        return view.detail ? std::string(shown_part(*view.detail, card_body_style(p))) : std::string();
    };
    auto neutral = [&](std::string heading) -> std::optional<Card> {
        if (!view.detail) return std::nullopt;
        return Card{std::move(heading), detail(), p.text_secondary, p.card};
    };
    switch (view.phase) {
        case Phase::SettingUp: {
            std::string body = detail();
            // The percent follows the detail: a detail of "Downloading" with percent 40 gives
            // "Downloading 40%".
            if (view.percent) body += fmt::format(" {}%", *view.percent);
            return Card{"Setting up", std::move(body), p.accent, p.info_card};
        }
        case Phase::Approving:
            // Once the approval page has been opened the card gives the next step; before that,
            // Approving looks like NotConnected.
            if (view.approval_opened) {
                return Card{"Approve in your browser", "Sign in to Velmora and press Connect.", p.accent, p.info_card};
            }
            return neutral("Not connected");
        case Phase::NotConnected:
            return neutral("Not connected");
        case Phase::Connecting:
        case Phase::Reconnecting:
            return neutral("Still connecting");
        case Phase::Connected: {
            // Copies of the working agents, each cut to the card body style by shown_agent before
            // their names are joined.
            std::vector<Agent> working;
            for (const Agent& agent : view.agents)
                if (agent.working) working.push_back(shown_agent(agent, card_body_style(p)));
            if (working.empty()) return std::nullopt;
            // The verb follows the count: one working agent reads "<name> is working on this
            // computer.", two or more "... are ...".
            return Card{
                "Working now",
                join_agent_names(working) + (working.size() == 1 ? " is" : " are") + " working on this computer.",
                p.accent, p.info_card};
        }
        case Phase::Disconnecting:
            return std::nullopt;
        case Phase::Stopped:
            return Card{"Needs your attention", detail(), attention_colour(p), p.attention_card};
    }
    // Reached only for a phase value outside the enumerators handled above.
    return std::nullopt;
}

// The card from y + 14, or nothing; returns the y below it.
float draw_status_card(Ui& ui, const View& view, float left, float y) {
    // Returns the given y unchanged when there is no card, so the next section starts right below
    // the header.
    const std::optional<Card> card = status_card(view, ui.palette);
    if (!card) return y;
    const LaidText& heading = ui.texts.get(
        card->heading,
        TextStyle{.family = Family::Semibold, .size = 12, .colour = card->heading_colour.u32(), .wrap_width = 284});
    const LaidText& body = ui.texts.get(card->body, card_body_style(ui.palette));
    const float top = y + 14;
    // 12 of padding, the heading, a 2 gap, the body and 12 more: a 16-high heading and an 18-high
    // body put the bottom 60 below top.
    const float bottom = top + 12 + heading.size.y + 2 + body.size.y + 12;
    ui.draw.AddRectFilled(ImVec2(left + column_left, top), ImVec2(left + column_right, bottom), card->fill.u32(), 12);
    paint_text(ui.draw, ImVec2(left + column_left + 12, top + 12), heading);
    // The label covers the whole card and reads "heading: body", or just the heading when the body
    // is empty.
    record_label(ui, ImRect(left + column_left, top, left + column_right, bottom), "card",
                 card->body.empty() ? card->heading : card->heading + ": " + card->body);
    if (!card->body.empty()) paint_text(ui.draw, ImVec2(left + column_left + 12, top + 12 + heading.size.y + 2), body);
    return bottom;
}

// The header; returns the y below it.
float draw_header(Ui& ui, const WindowApp& app, const View& view, float left, float top) {
    const Palette& p = ui.palette;
    // Without icons, or with a texture not yet created, the mark's space stays empty; the title
    // still starts at left + 58.
    if (app.icons && app.icons->mark.id != nullptr) {
        paint_image_tinted(ui, app.icons->mark, ImRect(left + 16, top + 17, left + 48, top + 49), IM_COL32_WHITE, 7.5f);
    }
    paint_spoken(ui, "title", left + 58, top + 16, "Velmora Sync",
                 TextStyle{.family = Family::Outfit, .size = 17, .colour = p.text.u32(), .letter_spacing = -0.02f});

    // The pill is laid out before the name because the name's wrap width depends on where the
    // pill's label starts.
    const Pill pill = status_pill(view, p);
    const LaidText& label =
        ui.texts.get(pill.label, TextStyle{.family = Family::Semibold, .size = 12, .colour = pill.colour.u32()});
    // Right-aligned to the column edge; the dot sits 10 left of the label's start, centred on its
    // height.
    const float label_left = left + column_right - label.size.x;
    paint_text(ui.draw, ImVec2(label_left, top + 25), label);
    record_label(ui, ImRect(label_left, top + 25, label_left + label.size.x, top + 25 + label.size.y), "pill",
                 pill.label);
    ui.draw.AddCircleFilled(ImVec2(label_left - 10, top + 25 + label.size.y / 2), 4, pill.colour.u32());

    // The name spans from the title's x to 20 short of the pill's label, but never narrower than
    // 60 even when a long label leaves less.
    const float wrap = std::max(60.0f, label_left - 20 - (left + 58));
    // Only the rows that fit show, none cut in half (at least the first).
    const LaidText& name = ui.texts.get(view.computer, TextStyle{.family = Family::Proportional,
                                                                 .size = 12,
                                                                 .colour = p.text_muted.u32(),
                                                                 .wrap_width = wrap,
                                                                 .max_height = computer_max_height});
    paint_text(ui.draw, ImVec2(left + 58, top + 36), name);
    // A name taller than its place takes all of it.
    const float name_height = name.cut ? computer_max_height : std::min(name.size.y, computer_max_height);
    // At least 14 is reserved below top + 36, so the header ends no higher than top + 50 even for
    // an empty name.
    return top + 36 + std::max(14.0f, name_height);
}

struct DialogText {
    std::string_view title;
    std::string_view body;
    std::string_view button;
    std::string_view command;
};

// Any dialog other than Disconnect gets the Remove texts. `command` is what confirming sends.
DialogText dialog_text(ConfirmDialog dialog) {
    if (dialog == ConfirmDialog::Disconnect) {
        return {"Disconnect this computer from your Velmora account?",
                "Your boards can't use the agents on this computer until you connect it again.", "Disconnect",
                "disconnect"};
    }
    return {"Remove Velmora Sync from this computer?",
            "This computer stays connected to your account until you disconnect it in Velmora's Settings.", "Remove",
            "uninstall"};
}

// Returns where the footer starts.
float draw_dialog(Ui& ui, WindowApp& app, ConfirmDialog dialog, float left, float y) {
    const Palette& p = ui.palette;
    const DialogText text = dialog_text(dialog);
    ImGui::PushID("dialog");
    const float x = left + column_left;
    y += 14;
    y += paint_spoken(ui, "title", x, y, text.title,
                      TextStyle{.family = Family::Semibold, .size = 15, .colour = p.text.u32(), .wrap_width = 308});
    y += 6;
    y += paint_spoken(
        ui, "body", x, y, text.body,
        TextStyle{.family = Family::Proportional, .size = 13, .colour = p.text_secondary.u32(), .wrap_width = 308});
    y += 14;
    // Confirming sends the command and closes both the dialog and the settings list, so the next
    // frame shows the agents section.
    if (primary_button(ui, ImRect(x, y, x + 150, y + 36), text.button, true, 8)) {
        send_command(app, text.command);
        app.dialog.reset();
        app.settings_open = false;
    }
    // Starts 8 right of the confirm button, which ends at left + 166, and runs to the column's
    // right edge.
    const ImRect cancel(left + 174, y, left + column_right, y + 36);
    stroke_rect(ui.draw, cancel.Min, cancel.Max, 8, 1, p.line.u32(), StrokeSide::Inside);
    const LaidText& label =
        ui.texts.get("Cancel", TextStyle{.family = Family::Semibold, .size = 13.5f, .colour = p.text.u32()});
    paint_text(ui.draw, ImVec2(cancel.GetCenter().x - label.size.x / 2, cancel.GetCenter().y - label.size.y / 2),
               label);
    // Back to where the dialog was opened from: the settings list stays open.
    if (interact_button(ui, cancel, "cancel", "Cancel", 8).clicked) app.dialog.reset();
    ImGui::PopID();
    // The bottom of the two buttons; the footer's rule follows 12 below.
    return y + 36;
}

// "AGENTS ON THIS COMPUTER" and "SETTINGS"; returns the y below.
float section_heading(Ui& ui, std::string_view text, float left, float y) {
    // 14 above the heading, its painted height, and 2 below it.
    return y + 14 +
           paint_at(ui, left + column_left, y + 14, text,
                    TextStyle{.family = Family::Semibold,
                              .size = 11,
                              .colour = ui.palette.text_muted.u32(),
                              .letter_spacing = 0.08f}) +
           2;
}

void agent_row(Ui& ui, const WindowApp& app, const Agent& agent, float left, float row_top) {
    const Palette& p = ui.palette;
    const float middle = row_top + 19;
    // Lives only for this call; it is passed when the app has no icons.
    const std::map<std::string, AgentTexture, std::less<>> no_textures;  // empty: letter badges
    draw_agent_icon(ui, app.icons ? app.icons->agents : no_textures, agent.id, agent.name,
                    ImRect(left + 16, middle - 10, left + 36, middle + 10), false);
    float name_right = left + column_right;
    // The working badge is right-aligned: its dot at x 320 and its text ending at 306. The name
    // then stops 8 short of the text.
    if (agent.working) {
        ui.draw.AddCircleFilled(ImVec2(left + 320, middle), 4, p.accent.u32());
        const LaidText& working = ui.texts.get(
            "Working", TextStyle{.family = Family::Proportional, .size = 12, .colour = p.text_muted.u32()});
        const float working_left = left + 306 - working.size.x;
        paint_text(ui.draw, ImVec2(working_left, middle - working.size.y / 2), working);
        name_right = working_left - 8;
    }
    // A name is one line; one too long for the row stops short of the badge.
    const TextStyle name_style{
        .family = Family::Semibold, .size = 13.5f, .colour = p.text.u32(), .max_height = row_height};
    const LaidText& name = ui.texts.get(agent.name, name_style);
    // The clip keeps a name too long for the row out of the badge and the neighbouring rows.
    ui.draw.PushClipRect(ImVec2(left + 46, row_top), ImVec2(name_right, row_top + row_height), true);
    paint_text(ui.draw, ImVec2(left + 46, middle - name.size.y / 2), name);
    ui.draw.PopClipRect();
    // The accessibility label uses the name as cut to one row, plus ", working" while the agent
    // works. The id is the agent's id, cut with the same style.
    const std::string shown(shown_part(agent.name, name_style));
    record_label(ui, ImRect(left + 46, row_top, name_right, row_top + row_height),
                 "agent:" + std::string(shown_part(agent.id, name_style)), agent.working ? shown + ", working" : shown);
}

struct CompactControl {
    std::string_view label;
    std::string_view action;  // empty: disabled
};

// An empty action leaves the button drawn but disabled, for the phases that are in progress.
CompactControl compact_control(const View& view) {
    switch (view.phase) {
        case Phase::SettingUp:
            return {"Setting up\u2026", {}};
        case Phase::Approving:
            return view.approval_opened ? CompactControl{"Open the page again", "open-approval"}
                                        : CompactControl{"Connect", "connect"};
        case Phase::Connecting:
        case Phase::Connected:
        case Phase::Reconnecting:
            return {"Open Velmora", "open-velmora"};
        case Phase::NotConnected:
            return {"Connect", "connect"};
        case Phase::Disconnecting:
            return {"Disconnecting\u2026", {}};
        case Phase::Stopped:
            return {"Try again", "retry"};
    }
    return {};
}

// The agents, the phase's control and the Settings and Quit links; returns
// where the footer starts.
float draw_agents_section(Ui& ui, WindowApp& app, const View& view, float left, float y) {
    const Palette& p = ui.palette;
    ImGui::PushID("agents");
    y = section_heading(ui, "AGENTS ON THIS COMPUTER", left, y);
    if (!view.agents.empty()) {
        for (std::size_t i = 0; i < view.agents.size(); ++i) {
            // Row i starts at y + 38 * i; every row but the first has a rule along its top.
            const float row_top = y + row_height * static_cast<float>(i);
            if (i > 0) rule(ui, left + column_left, left + column_right, row_top);
            agent_row(ui, app, view.agents[i], left, row_top);
        }
        // Three agents move y down by 3 * 38 + 12 = 126.
        y += row_height * static_cast<float>(view.agents.size()) + 12;
    } else {
        // The message starts 8 below the heading, and 26 is added beyond its height, leaving 18
        // below it.
        y += paint_spoken(ui, "no agents", left + column_left, y + 8,
                          view.installed
                              ? "No agents found yet. Install Claude Code or Codex to use them from your boards."
                              : "Your agents show here once setup finishes.",
                          TextStyle{.family = Family::Proportional,
                                    .size = 12.5f,
                                    .colour = p.text_secondary.u32(),
                                    .wrap_width = 308}) +
             26;
    }

    const CompactControl control = compact_control(view);
    if (primary_button(ui, ImRect(left + column_left, y, left + column_right, y + 36), control.label,
                       !control.action.empty(), 8)) {
        run_action(app, control.action);
    }
    // The button's 36 plus a 12 gap above the links.
    y += 36 + 12;
    const LinkResult settings =
        text_link(ui, Align::Left, false, "Settings", p.text_secondary.u32(), left + column_left, y, 13);
    if (settings.clicked) app.settings_open = true;
    if (text_link(ui, Align::Right, false, "Quit", p.text_secondary.u32(), left + column_right, y, 13).clicked) {
        send_command(app, "quit");
    }
    ImGui::PopID();
    // The Settings link's bottom; both links share the same y.
    return settings.rect.Max.y;
}

// The settings rows and the Back and Quit links; returns where the footer
// starts.
float draw_settings_list(Ui& ui, WindowApp& app, const View& view, float left, float y) {
    const Palette& p = ui.palette;
    ImGui::PushID("settings");
    y = section_heading(ui, "SETTINGS", left, y);
    const float x = left + column_left;
    int rows = 0;
    // Each row's top; draws the rule that separates it from the row above.
    auto next_row = [&] {
        const float top = y + row_height * static_cast<float>(rows);
        if (rows > 0) rule(ui, x, left + column_right, top);
        ++rows;
        return top;
    };
    auto link_row = [&](std::string_view text) {
        const float top = next_row();
        return text_link(ui, Align::Left, true, text, p.text.u32(), x, top + 19, 13).clicked;
    };
    if (view.can_start_at_login) {
        const float top = next_row();
        // The request asks for the opposite of the current value; the row shows the new state only
        // once the view reports it.
        if (start_at_login_row(ui, view.start_at_login, x, top + 11)) {
            send_request(app, Json{{"cmd", "start-at-login"}, {"on", !view.start_at_login}});
        }
    }
    if (link_row("Check for updates")) send_command(app, "check-for-updates");
    // The log opens by its file URL with the system opener; whether that succeeds is not checked.
    if (link_row("Show technical log")) (void)xdg_open(file_url(view.log_path));
    // Disconnect is offered only when installed and in a phase with a connection to end.
    const bool can_disconnect = view.installed && view.phase != Phase::SettingUp && view.phase != Phase::NotConnected &&
                                view.phase != Phase::Disconnecting;
    if (can_disconnect && link_row("Disconnect this computer\u2026")) app.dialog = ConfirmDialog::Disconnect;
    if (view.can_uninstall && link_row("Remove Velmora Sync from this computer\u2026")) {
        app.dialog = ConfirmDialog::Remove;
    }
    // y moves past all rows drawn: four rows add 4 * 38 + 12 = 164.
    y += row_height * static_cast<float>(rows) + 12;
    const LinkResult back = text_link(ui, Align::Left, false, "Back", p.text_secondary.u32(), x, y, 13);
    if (back.clicked) app.settings_open = false;
    if (text_link(ui, Align::Right, false, "Quit", p.text_secondary.u32(), left + column_right, y, 13).clicked) {
        send_command(app, "quit");
    }
    ImGui::PopID();
    return back.rect.Max.y;
}

// The update control's label and the action run when it is clicked.
struct UpdateControl {
    std::string label;
    std::string_view action;  // empty: plain text
};

UpdateControl update_control(const View& view) {
    switch (view.update) {
        case UpdateState::Idle:
            return {"Check for updates", "check-for-updates"};
        case UpdateState::Checking:
            return {"Checking\u2026", {}};
        case UpdateState::UpToDate:
            return {"Up to date", {}};
        case UpdateState::Ready:
            return {"Restart to update", "restart-to-update"};
        case UpdateState::Manual: {
            // With no version known, the label reads "Get version " with nothing after it.
            const std::string_view version = view.update_version ? *view.update_version : std::string_view();
            return {"Get version " + std::string(shown_part(
                                         version, TextStyle{.family = Family::Semibold, .size = 12, .max_height = 0})),
                    "download"};
        }
        case UpdateState::Failed:
            return {"Couldn't check for updates", "check-for-updates"};
    }
    return {};
}

}  // namespace

// Each agent checked moves `next` on, so repeated calls walk the list once and return the working
// agents in order.
std::optional<Agent> first_working_agent(const std::vector<Agent>& agents, std::size_t& next) {
    while (next < agents.size()) {
        const Agent& agent = agents[next++];
        if (agent.working) return agent;
    }
    return std::nullopt;
}

// The label and colour shown in the header for the view's phase.
Pill status_pill(const View& view, const Palette& p) {
    switch (view.phase) {
        case Phase::SettingUp:
            return {"Setting up\u2026", p.text_muted};
        case Phase::Approving:
            return view.approval_opened ? Pill{"Waiting for approval", p.accent} : Pill{"Not connected", p.text_muted};
        case Phase::Connecting:
            return {"Connecting\u2026", p.text_muted};
        case Phase::Connected:
            return {"Connected", p.success};
        case Phase::Reconnecting:
            return {"Reconnecting\u2026", p.text_muted};
        case Phase::NotConnected:
            return {"Not connected", p.text_muted};
        case Phase::Disconnecting:
            return {"Disconnecting\u2026", p.text_muted};
        case Phase::Stopped:
            return {"Stopped", attention_colour(p)};
    }
    // Reached only for a phase value outside the enumerators.
    return {};
}

float version_footer(Ui& ui, WindowApp& app, const ImRect& area, const View& view, float y, float left_x,
                     float right_x) {
    const Palette& p = ui.palette;
    ImGui::PushID("footer");
    rule(ui, left_x, right_x, y + 12);
    const TextStyle version_style{
        .family = Family::Proportional, .size = 12, .colour = p.text_muted.u32(), .max_height = 0};  // one line
    const float version_height =
        paint_at(ui, left_x, y + 22, "Version " + std::string(shown_part(view.version, version_style)), version_style);
    const UpdateControl control = update_control(view);
    // Without an action the state shows as muted plain text; with one it becomes an accent link,
    // both right-aligned at right_x.
    if (control.action.empty()) {
        const LaidText& text = ui.texts.get(
            control.label, TextStyle{.family = Family::Proportional, .size = 12, .colour = p.text_muted.u32()});
        paint_text(ui.draw, ImVec2(right_x - text.size.x, y + 22), text);
    } else if (text_link(ui, Align::Right, false, control.label, p.accent.u32(), right_x, y + 22, 12).clicked) {
        run_action(app, control.action);
    }
    ImGui::PopID();
    // Measured from area's top: with area.Min.y 0, y 300 and a 15-high version line, the height is
    // 300 + 22 + 15 + 16 = 353.
    return y + 22 + version_height + 16 - area.Min.y;
}

float draw_compact_view(Ui& ui, WindowApp& app, const ImRect& area, const View& view) {
    const float left = area.Min.x;
    ImGui::PushID("compact");
    float y = draw_header(ui, app, view, left, area.Min.y);
    // A dialog replaces both the card and the section below it; the header and footer stay.
    if (app.dialog) {
        y = draw_dialog(ui, app, *app.dialog, left, y);
    } else {
        y = draw_status_card(ui, view, left, y);
        y = app.settings_open ? draw_settings_list(ui, app, view, left, y)
                              : draw_agents_section(ui, app, view, left, y);
    }
    // The footer starts wherever the chosen branch ended, so the returned height changes with the
    // content.
    const float height = version_footer(ui, app, area, view, y, left + column_left, left + column_right);
    ImGui::PopID();
    return height;
}

}  // namespace velmora
