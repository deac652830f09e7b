// Every control of the views, clicked as a user would, against the stand-in
// agent and a fake xdg-open: the exact request line each one sends, the exact
// address each one opens, and the controls that send nothing.
#include <gtest/gtest.h>

#include <cfloat>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "build_config.h"
#include "gui_fixtures.h"
#include "gui_view_fixture.h"

namespace velmora::gui_view_actions_test {
namespace {

using fixtures::AgentEvent;
using fixtures::base_view;
using fixtures::draw_view;
using fixtures::GuiContext;
using fixtures::RecordingViewport;
using fixtures::StandInAgent;
using fixtures::view_app;

// Fixture whose constructor installs a shell script under the name xdg-open. The script appends
// every address it is given to the file at opened_, one per line. Tests read that file back to see
// which addresses the clicks opened, and in what order.
class GuiViewActions : public fixtures::StandInAgentTest {
protected:
    GuiViewActions() : StandInAgentTest("velmora-view-actions") {
        // The script prints its first argument followed by a newline and appends it with >>. Each
        // open therefore adds one line and keeps the earlier ones. The file path sits in single
        // quotes so that a directory containing spaces stays one word for the shell.
        fake_xdg_open("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_.native() + "'\n");
    }

    // Builds the window for the kind through view_app, then replaces its base with the fixture's
    // base_dir.
    WindowApp app(WindowKind kind) {
        WindowApp app = view_app(kind);
        app.base = base_dir();
        return app;
    }

    // Splits the script's output file on newlines. getline drops the trailing newline, so each
    // entry can be compared directly with a URL string.
    std::vector<std::string> opened() const {
        std::vector<std::string> lines;
        std::istringstream text(fixtures::file_text(opened_));
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        return lines;
    }

    // A member of the derived class, so it is initialised after the base class has set dir_ and
    // before the constructor body hands its path to the script.
    std::filesystem::path opened_ = dir_ / "opened";
};

// One row of the table. It says which window kind and view to draw and which labelled control to
// press. It also says what must follow: request set means exactly that line must be sent, url set
// means that address must be opened, and leaving both unset means the click must produce neither.
// settings and dialog are copied into the window before drawing.
struct Click {
    std::string name;
    WindowKind kind;
    View view;
    std::string label;
    int nth = 0;                                        // among controls of the same label
    std::optional<std::string> request = std::nullopt;  // the line sent, without its "\n"
    std::optional<std::string> url = std::nullopt;      // the address opened
    bool settings = false;
    std::optional<ConfirmDialog> dialog = std::nullopt;
};

// Starts from base_view for the phase and switches every optional capability on: installed, login
// item, uninstall, an update version, and a log path containing a space. The change callback runs
// last, so a row can override any of these.
View with(Phase phase, const std::function<void(View&)>& change = {}) {
    View view = base_view(phase);
    view.installed = true;
    view.can_start_at_login = true;
    view.can_uninstall = true;
    view.update_version = "1.2.0";
    view.log_path = "/home/Jo Ann/.velmora/logs/sync.log";
    if (change) change(view);
    return view;
}

TEST_F(GuiViewActions, EveryControlSendsItsRequestOrOpensItsAddress) {
    GuiContext gui;
    const std::string hosted(build::hosted_app_url);
    const std::string download = std::string(build::web_site_url) + "/download";
    auto opened_page = [](View& v) { v.approval_opened = true; };
    auto login_on = [](View& v) { v.start_at_login = true; };
    // Returns a lambda that captures the state by value, so each table row carries its own edit of
    // View::update.
    auto update = [](UpdateState s) { return [s](View& v) { v.update = s; }; };
    const auto H = WindowKind::Home, P = WindowKind::Panel, S = WindowKind::Setup;
    const auto disconnect = ConfirmDialog::Disconnect, remove = ConfirmDialog::Remove;
    // Fields are positional in Click's order: name, kind, view, label, nth, request, url,
    // settings, dialog. A row that stops after the label expects no request and no address. nth =
    // 1 in "footer check under the list" picks the second "Check for updates", the footer link
    // below the settings row of the same label.
    const std::vector<Click> clicks = {
        // The compact view's primary button by phase.
        {"open approval", H, with(Phase::Approving, opened_page), "Open the page again", 0,
         R"({"cmd":"open-approval"})"},
        {"connect", P, with(Phase::Approving), "Connect", 0, R"({"cmd":"connect"})"},
        {"connect again", H, with(Phase::NotConnected), "Connect", 0, R"({"cmd":"connect"})"},
        {"retry", H, with(Phase::Stopped), "Try again", 0, R"({"cmd":"retry"})"},
        {"open velmora", H, with(Phase::Connected), "Open Velmora", 0, std::nullopt, hosted},
        {"open velmora, connecting", P, with(Phase::Connecting), "Open Velmora", 0, std::nullopt, hosted},
        {"open velmora, reconnecting", H, with(Phase::Reconnecting), "Open Velmora", 0, std::nullopt, hosted},
        {"setting up: disabled", H, with(Phase::SettingUp), "Setting up\u2026"},
        {"disconnecting: disabled", H, with(Phase::Disconnecting), "Disconnecting\u2026"},
        {"quit", H, with(Phase::Connected), "Quit", 0, R"({"cmd":"quit"})"},
        {"settings link", H, with(Phase::Connected), "Settings"},
        // The footer by update state.
        {"footer idle", H, with(Phase::Connected), "Check for updates", 0, R"({"cmd":"check-for-updates"})"},
        {"footer ready", H, with(Phase::Connected, update(UpdateState::Ready)), "Restart to update", 0,
         R"({"cmd":"restart-to-update"})"},
        {"footer manual", P, with(Phase::Connected, update(UpdateState::Manual)), "Get version 1.2.0", 0, std::nullopt,
         download},
        {"footer failed", H, with(Phase::Connected, update(UpdateState::Failed)), "Couldn't check for updates", 0,
         R"({"cmd":"check-for-updates"})"},
        // The settings list.
        {"login on", H, with(Phase::Connected), "Start when I log in", 0, R"({"cmd":"start-at-login","on":true})",
         std::nullopt, true},
        {"login off", H, with(Phase::Connected, login_on), "Start when I log in", 0,
         R"({"cmd":"start-at-login","on":false})", std::nullopt, true},
        {"settings check", H, with(Phase::Connected), "Check for updates", 0, R"({"cmd":"check-for-updates"})",
         std::nullopt, true},
        {"footer check under the list", H, with(Phase::Connected), "Check for updates", 1,
         R"({"cmd":"check-for-updates"})", std::nullopt, true},
        {"technical log", H, with(Phase::Connected), "Show technical log", 0, std::nullopt,
         "file:///home/Jo%20Ann/.velmora/logs/sync.log", true},
        {"disconnect row", H, with(Phase::Connected), "Disconnect this computer\u2026", 0, std::nullopt, std::nullopt,
         true},
        {"remove row", H, with(Phase::Connected), "Remove Velmora Sync from this computer\u2026", 0, std::nullopt,
         std::nullopt, true},
        {"back", H, with(Phase::Connected), "Back", 0, std::nullopt, std::nullopt, true},
        {"quit from the list", H, with(Phase::Connected), "Quit", 0, R"({"cmd":"quit"})", std::nullopt, true},
        // The dialogs.
        {"confirm disconnect", H, with(Phase::Connected), "Disconnect", 0, R"({"cmd":"disconnect"})", std::nullopt,
         true, disconnect},
        {"confirm remove", P, with(Phase::Connected), "Remove", 0, R"({"cmd":"uninstall"})", std::nullopt, false,
         remove},
        {"cancel", H, with(Phase::Connected), "Cancel", 0, std::nullopt, std::nullopt, true, disconnect},
        // The setup view.
        {"setup: open approval", S, with(Phase::Approving, opened_page), "Open the page again", 0,
         R"({"cmd":"open-approval"})"},
        {"setup: connect", S, with(Phase::Approving), "Connect", 0, R"({"cmd":"connect"})"},
        {"setup: connect again", S, with(Phase::NotConnected), "Connect", 0, R"({"cmd":"connect"})"},
        {"setup: retry", S, with(Phase::Stopped), "Try again", 0, R"({"cmd":"retry"})"},
        {"setup: login on", S, with(Phase::SettingUp), "Start when I log in", 0,
         R"({"cmd":"start-at-login","on":true})"},
        {"setup: login off", S, with(Phase::Connected, login_on), "Start when I log in", 0,
         R"({"cmd":"start-at-login","on":false})"},
        {"setup: done", S, with(Phase::Connected), "Done"},
    };
    // Requests sent by the window arrive at this agent. Its requests() list grows by one for each
    // line received.
    StandInAgent stand_in = agent();
    std::vector<std::string> expected_urls;
    // Parks the pointer far off-screen so no control is hovered. Presses then come only from
    // fixtures::press.
    ImGui::GetIO().MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    for (const Click& c : clicks) {
        SCOPED_TRACE(c.name);

        // The setup window is drawn at 640×316 and the compact windows at 340×420.
        ImGui::GetIO().DisplaySize = c.kind == S ? ImVec2(640, 316) : ImVec2(340, 420);
        WindowApp window = app(c.kind);
        window.settings_open = c.settings;
        window.dialog = c.dialog;
        RecordingViewport viewport;
        draw_view(window, viewport, c.view, light_palette);
        // Counting before the press lets the next assertion attribute exactly zero or one new
        // request to this click alone.
        const std::size_t before = stand_in.requests().size();
        // A click that opens an address waits out the repeat spacing first.
        const bool pressed =
            c.url ? fixtures::open_spaced([&] { return fixtures::press(window, viewport, c.view, c.label, c.nth); })
                  : fixtures::press(window, viewport, c.view, c.label, c.nth);
        // Every control in the table must be found and pressed, including the disabled-looking
        // ones.
        ASSERT_TRUE(pressed);
        const auto requests = stand_in.requests();
        // A row without a request must add nothing. For example, "cancel" and "back" leave the
        // count at before.
        ASSERT_EQ(requests.size(), before + (c.request ? 1 : 0));
        if (c.request) {
            EXPECT_EQ(requests.back().bytes, *c.request + "\n");
        }
        if (c.url) {
            // The list accumulates across rows because the file keeps all earlier lines. After the
            // "technical log" row it holds five addresses: three for Open Velmora, the download
            // page, then the log file URL.
            expected_urls.push_back(*c.url);
            // The address may be written after press returns, so eventually polls until enough
            // lines exist. The whole list must then match in order, which also catches an address
            // opened twice.
            EXPECT_TRUE(fixtures::eventually([&] { return opened().size() >= expected_urls.size(); }));
            EXPECT_EQ(opened(), expected_urls);
        }
        // Only the setup view's "Done" closes the viewport. Every other control must leave closes
        // at 0.
        EXPECT_EQ(viewport.closes, c.label == "Done" ? 1 : 0);
    }
    // After the last row, no further address may have appeared late.
    EXPECT_EQ(opened(), expected_urls);
}

// Drives real ImGui mouse input instead of fixtures::press, to show that pointer clicks reach the
// same recorded controls.
TEST_F(GuiViewActions, PointerClicksReachTheSameControls) {
    GuiContext gui;
    StandInAgent stand_in = agent();
    ImGuiIO& io = ImGui::GetIO();
    WindowApp window = app(WindowKind::Home);
    RecordingViewport viewport;
    const View view = with(Phase::Stopped);
    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    // The first draw fills window.controls.records with each control's rectangle, which the loop
    // then aims at.
    draw_view(window, viewport, view, light_palette);
    for (const std::string label : {"Try again", "Quit"}) {
        const ControlRecord* target = nullptr;
        // If a label appears more than once, the last matching record is kept.
        for (const ControlRecord& r : window.controls.records)
            if (r.label == label) target = &r;
        ASSERT_NE(target, nullptr) << label;
        // Aims at the centre of the control's recorded rectangle.
        io.MousePos = ImVec2((target->min.x + target->max.x) / 2, (target->min.y + target->max.y) / 2);
        // A click takes three frames: one with the pointer hovering, one with the button down, and
        // one with it released over the control.
        draw_view(window, viewport, view, light_palette);
        io.MouseDown[0] = true;
        draw_view(window, viewport, view, light_palette);
        io.MouseDown[0] = false;
        draw_view(window, viewport, view, light_palette);
    }
    // Moves the pointer away again so later frames on this context hover nothing.
    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    const auto requests = stand_in.requests();
    // Exactly two requests, in click order: retry, then quit.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].bytes, "{\"cmd\":\"retry\"}\n");
    EXPECT_EQ(requests[1].bytes, "{\"cmd\":\"quit\"}\n");
}

}  // namespace
}  // namespace velmora::gui_view_actions_test
