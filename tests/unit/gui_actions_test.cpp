// The window's actions: the exact line each one sends on the window's own
// connection to the stand-in agent, what happens when there is no agent or
// the connection broke, and the addresses opened through a fake xdg-open
// that also reports the signal state it was started with.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "build_config.h"
#include "gui/window/actions.h"
#include "gui_fixtures.h"
#include "ipc/control_client.h"
#include "ipc/socket_path.h"

namespace velmora::gui_actions_test {
namespace {

using namespace std::chrono_literals;
using fixtures::AgentEvent;
using fixtures::StandInAgent;

class GuiActions : public fixtures::StandInAgentTest {
protected:
    GuiActions() : StandInAgentTest("velmora-actions") { app_.base = base_dir(); }

    WindowApp app_;
};

TEST_F(GuiActions, EachActionSendsItsCommandLineOnOneConnection) {
    // The agent's answer is dropped whatever it says, so an `ok` false keeps
    // the connection like any other answer.
    StandInAgent stand_in = agent({{"commands", {{"frobnicate", {{"ok", false}}}}}});
    const std::vector<std::pair<std::string, std::string>> cases{
        {"connect", R"({"cmd":"connect"})"},
        {"open-approval", R"({"cmd":"open-approval"})"},
        {"retry", R"({"cmd":"retry"})"},
        {"check-for-updates", R"({"cmd":"check-for-updates"})"},
        {"restart-to-update", R"({"cmd":"restart-to-update"})"},
        {"quit", R"({"cmd":"quit"})"},
        {"disconnect", R"({"cmd":"disconnect"})"},
        {"uninstall", R"({"cmd":"uninstall"})"},
        {"frobnicate", R"({"cmd":"frobnicate"})"},  // unknown: still sent, as a command
        {"refresh-agents", R"({"cmd":"refresh-agents"})"},
    };
    std::vector<AgentEvent> expected{{"connect", 1, ""}};
    for (const auto& [id, line] : cases) {
        run_action(app_, id);
        expected.push_back({"request", 1, line + "\n"});
    }
    // The checkbox's own request: keys in byte order.
    send_request(app_, Json{{"on", true}, {"cmd", "start-at-login"}});
    expected.push_back({"request", 1,
                        R"({"cmd":"start-at-login","on":true})"
                        "\n"});
    send_command(app_, "retry");
    expected.push_back({"request", 1,
                        R"({"cmd":"retry"})"
                        "\n"});

    EXPECT_EQ(stand_in.events(), expected);
    EXPECT_TRUE(app_.control);
}

TEST_F(GuiActions, WithoutAnAgentAnActionIsLostAndTheNextOneConnects) {
    const auto start = std::chrono::steady_clock::now();
    run_action(app_, "connect");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // no waiting for an agent
    EXPECT_FALSE(app_.control);

    StandInAgent stand_in = agent();
    run_action(app_, "connect");
    const std::vector<AgentEvent> expected{{"connect", 1, ""},
                                           {"request", 1,
                                            R"({"cmd":"connect"})"
                                            "\n"}};
    EXPECT_EQ(stand_in.events(), expected);
    EXPECT_TRUE(app_.control);
}

TEST_F(GuiActions, ABrokenConnectionLosesOneActionAndTheNextOneOpensANewOne) {
    {
        StandInAgent first = agent();
        run_action(app_, "retry");
        ASSERT_EQ(first.requests().size(), 1u);
    }  // that agent has gone; the window still holds its connection
    StandInAgent second = agent();
    run_action(app_, "quit");  // fails on the old connection, which is dropped
    EXPECT_FALSE(app_.control);
    run_action(app_, "disconnect");
    const std::vector<AgentEvent> expected{{"connect", 1, ""},
                                           {"request", 1,
                                            R"({"cmd":"disconnect"})"
                                            "\n"}};
    EXPECT_EQ(second.events(), expected);
    EXPECT_TRUE(app_.control);
}

TEST_F(GuiActions, AnAnswerThatIsNoJsonDropsTheConnection) {
    // The stand-in answers `state` with garbage; as an action's answer it
    // must end that connection like any failed exchange.
    StandInAgent stand_in = agent({{"state", {{{"raw", "garbage\n"}}}}, {"then", "repeat"}});
    send_request(app_, Json{{"after", 0}, {"cmd", "state"}});
    EXPECT_FALSE(app_.control);
    run_action(app_, "retry");
    EXPECT_EQ(stand_in.connections(), 2);
    EXPECT_TRUE(app_.control);
}

TEST_F(GuiActions, AnEndlessOversizedOrDrippedAnswerEndsTheExchange) {
    // The UI thread waits for an action's answer: whatever the agent sends,
    // the wait ends within the exchange's bounds, that connection is
    // dropped, and the next action goes out on a new one.
    const std::string too_long = Json{{"ok", true}}.dump() + std::string(max_reply_line, ' ') + "\n";
    const std::vector<std::pair<std::string, Json>> cases{
        {"a line that never ends", {{"flood", "x"}}},
        {"a line over the cap", {{"raw", too_long}}},
        {"a byte every 0.2 s without end", {{"drip", "{\"ok\":true"}, {"every", 0.2}, {"endless", true}}},
    };
    for (const auto& [name, step] : cases) {
        SCOPED_TRACE(name);
        app_.control.reset();
        StandInAgent stand_in = agent({{"command_steps", {{"connect", step}}}});
        auto exchange = std::async(std::launch::async, [&] { run_action(app_, "connect"); });
        const bool ended =
            fixtures::eventually([&] { return exchange.wait_for(0s) == std::future_status::ready; }, 60s);
        if (!ended) stand_in.stop();  // ends a hung exchange, so the failure is reported
        exchange.get();
        ASSERT_TRUE(ended);
        EXPECT_FALSE(app_.control);
        run_action(app_, "retry");
        const std::vector<AgentEvent> expected{{"connect", 1, ""},
                                               {"request", 1,
                                                R"({"cmd":"connect"})"
                                                "\n"},
                                               {"connect", 2, ""},
                                               {"request", 2,
                                                R"({"cmd":"retry"})"
                                                "\n"}};
        EXPECT_EQ(stand_in.events(), expected);
        EXPECT_TRUE(app_.control);
    }
}

// xdg-open on PATH as a script: appends its arguments, one per line, and the
// signal mask and ignored signals it started with, to `log`.
class GuiActionsOpen : public GuiActions {
protected:
    GuiActionsOpen() {
        // The whole report appears at once, by a rename.
        const std::string log = log_.native();
        // clang-format off
        fake_xdg_open("#!/bin/sh\n"
                      "{ printf 'url %s\\n' \"$@\"; " + fixtures::shell_signal_state + "; } > '" + log + ".part'\n"
                      "mv '" + log + ".part' '" + log + "'\n");
        // clang-format on
    }

    // Runs the action and returns what the fake xdg-open logged.
    std::string opened_by(std::string_view id) {
        std::filesystem::remove(log_);
        fixtures::open_spaced([&] {
            run_action(app_, id);
            return true;
        });
        EXPECT_TRUE(fixtures::eventually([&] { return std::filesystem::exists(log_); })) << id;
        return fixtures::file_text(log_);
    }

    std::filesystem::path log_ = dir_ / "opened";
};

TEST_F(GuiActionsOpen, PagesOpenThroughXdgOpenAndNothingGoesToTheAgent) {
    StandInAgent stand_in = agent();
    const std::string site(build::web_site_url);
    const std::string hosted(build::hosted_app_url);
    struct Case {
        std::string id;
        std::optional<std::string> download_variable;
        std::optional<std::string> hosted_variable;
        std::string url;
    };
    const std::vector<Case> cases{
        {"download", std::nullopt, std::nullopt, site + "/download"},
        {"download", " https://example.test/get\t", std::nullopt, "https://example.test/get"},  // trimmed
        {"download", " \t ", std::nullopt, site + "/download"},  // blanks only count as unset
        {"open-velmora", std::nullopt, std::nullopt, hosted},
        {"open-velmora", std::nullopt, "https://app.example.test/x", "https://app.example.test/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id + " " + c.url);
        env_.set_or_unset("VELMORA_DOWNLOAD_PAGE_URL", c.download_variable);
        env_.set_or_unset("VELMORA_HOSTED_APP_URL", c.hosted_variable);
        const std::string log = opened_by(c.id);
        EXPECT_TRUE(log.starts_with("url " + c.url + "\nSig")) << log;
    }
    EXPECT_EQ(stand_in.events(), std::vector<AgentEvent>{});
    EXPECT_FALSE(app_.control);
}

TEST_F(GuiActionsOpen, TheBrowserStartsWithDefaultSignalsAndAnEmptyMask) {
    // The window ignores SIGPIPE like every process of the program, and the
    // calling thread may block signals; neither may reach the browser.
    const std::string log = fixtures::with_signals_disturbed([&] { return opened_by("download"); });

    EXPECT_NE(log.find("\nSigBlk:\t0000000000000000\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\nSigIgn:\t0000000000000000\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace velmora::gui_actions_test
