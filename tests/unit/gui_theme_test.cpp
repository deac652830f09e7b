// The dark-mode chain: its order with replaced probes (which source decides,
// and which are never asked), then end to end with the real probes against a
// fake portal on a private session bus, a fake gsettings on PATH and
// GTK_THEME; and the theme thread, which follows the portal's signals and a
// gsettings monitor, repaints only on a change and asks nothing at rest.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "env_guard.h"
#include "gui/window/theme.h"
#include "gui_fixtures.h"
#include "temp_dir.h"
#include "util/unique_fd.h"

namespace velmora::gui_theme_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct ChainCase {
    const char* name;
    std::optional<std::string> override_variable;  // VELMORA_SYNC_THEME
    std::optional<std::uint32_t> portal;
    std::optional<std::string> gsettings;
    std::optional<std::string> gtk_theme;
    bool dark;
    std::vector<std::string> asked;  // the probes, in the order they were asked
};

TEST(GuiThemeChain, TheFirstSourceThatDecidesWinsAndLaterOnesAreNotAsked) {
    const std::string all[] = {"VELMORA_SYNC_THEME", "portal", "gsettings", "GTK_THEME"};
    const std::vector<std::string> everything(std::begin(all), std::end(all));
    const std::vector<std::string> override_only{"VELMORA_SYNC_THEME"};
    const std::vector<std::string> to_portal{"VELMORA_SYNC_THEME", "portal"};
    const std::vector<std::string> to_gsettings{"VELMORA_SYNC_THEME", "portal", "gsettings"};
    const std::vector<ChainCase> cases{
        {"override dark beats a light desktop", "dark", 2, std::nullopt, std::nullopt, true, override_only},
        {"override light beats a dark desktop", "light", 1, "'prefer-dark'\n", "Adwaita:dark", false, override_only},
        {"override is case-sensitive", "Dark", 2, std::nullopt, std::nullopt, false, to_portal},
        {"override is not trimmed", " dark", std::nullopt, std::nullopt, std::nullopt, false, everything},
        {"override with a trailing blank", "dark ", 1, std::nullopt, std::nullopt, true, to_portal},
        {"override of another word", "auto", std::nullopt, "'prefer-dark'\n", std::nullopt, true, to_gsettings},
        {"portal prefers dark", std::nullopt, 1, std::nullopt, std::nullopt, true, to_portal},
        {"portal prefers light over a dark GTK_THEME", std::nullopt, 2, "'prefer-dark'\n", "Adwaita:dark", false,
         to_portal},
        {"portal value above 2 is light", std::nullopt, 7, std::nullopt, "Adwaita:dark", false, to_portal},
        {"portal without preference, gsettings dark", std::nullopt, 0, "'prefer-dark'\n", std::nullopt, true,
         to_gsettings},
        {"portal silent, gsettings default, GTK_THEME dark", std::nullopt, std::nullopt, "'default'\n", "Adwaita:dark",
         true, everything},
        {"gsettings prefer-light goes on", std::nullopt, 0, "'prefer-light'\n", "Adwaita", false, everything},
        {"gsettings empty output goes on", std::nullopt, 0, "", "Adwaita:dark", true, everything},
        {"nothing answers, GTK_THEME light", std::nullopt, std::nullopt, std::nullopt, "Adwaita", false, everything},
        {"nothing answers, GTK_THEME unset", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, everything},
        {"GTK_THEME is lower-cased", std::nullopt, std::nullopt, std::nullopt, "ADWAITA:DARK", true, everything},
        {"GTK_THEME with a Kelvin sign lower-cases to k", std::nullopt, std::nullopt, std::nullopt, "Adwaita:DAR\u212A",
         true, everything},
        {"GTK_THEME without the colon", std::nullopt, std::nullopt, std::nullopt, "Adwaita-dark", false, everything},
        {"GTK_THEME not UTF-8", std::nullopt, std::nullopt, std::nullopt, "Adwaita\xff:dark", false, everything},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> asked;
        const ThemeProbes probes{
            .variable =
                [&](const char* name) {
                    asked.emplace_back(name);
                    if (std::string_view(name) == "VELMORA_SYNC_THEME") return c.override_variable;
                    if (std::string_view(name) == "GTK_THEME") return c.gtk_theme;
                    ADD_FAILURE() << "asked for " << name;
                    return std::optional<std::string>();
                },
            .portal_color_scheme =
                [&] {
                    asked.emplace_back("portal");
                    return c.portal;
                },
            .gsettings_color_scheme =
                [&] {
                    asked.emplace_back("gsettings");
                    return c.gsettings;
                },
        };
        EXPECT_EQ(detect_dark_mode(probes), c.dark);
        EXPECT_EQ(asked, c.asked);
    }
}

// The real probes: a fake portal on a bus of its own, a fake gsettings on
// PATH that answers what a file says (or hangs), GTK_THEME as each case sets.
class GuiThemeDesktop : public ::testing::Test {
protected:
    GuiThemeDesktop() : portal_(dir_.path(), "0") {
        const auto bin = dir_ / "bin";
        std::filesystem::create_directories(bin);
        // It answers only to exactly the three arguments of the check, and
        // records that it ran, with the signal state it started with.
        const std::string ran = (dir_ / "gsettings-ran").native();
        const std::string answer = (dir_ / "gsettings-answer").native();
        // clang-format off
        fixtures::write_file(bin / "gsettings", "#!/bin/sh\n"
                                               "{ " + fixtures::shell_signal_state + "; } >> '" + ran + "'\n"
                                               "[ \"$*\" = 'get org.gnome.desktop.interface color-scheme' ] || exit 1\n"
                                               "answer=$(cat '" + answer + "')\n"
                                               "[ \"$answer\" = hang ] && exec sleep 60\n"
                                               "printf '%s\\n' \"$answer\"\n");
        // clang-format on
        ::chmod((bin / "gsettings").c_str(), 0755);
        set_gsettings("'default'");
        env_.set("PATH", bin.native() + ":/usr/bin:/bin");  // the fake first
        env_.set("DBUS_SESSION_BUS_ADDRESS", portal_.address());
        env_.unset("VELMORA_SYNC_THEME");
        env_.unset("GTK_THEME");
    }

    void set_gsettings(const std::string& answer) { fixtures::write_file(dir_ / "gsettings-answer", answer); }
    bool gsettings_ran() const { return std::filesystem::exists(dir_ / "gsettings-ran"); }

    TempDir dir_{"velmora-theme"};
    EnvGuard env_;
    fixtures::FakePortal portal_;
};

TEST_F(GuiThemeDesktop, ThePortalIsAskedForTheAppearanceColourScheme) {
    struct Case {
        std::string portal;
        std::optional<std::uint32_t> scheme;
    };
    const std::vector<Case> cases{
        {"0", 0u},
        {"1", 1u},
        {"2", 2u},
        {"4294967295", 4294967295u},
        {"int32:1", std::nullopt},   // another type than the unsigned one
        {"string:1", std::nullopt},  // likewise
        {"error", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.portal);
        portal_.set_answer(c.portal);
        EXPECT_EQ(read_portal_color_scheme(2s), c.scheme);
    }
    // Each call asked exactly this (the fake answers only that).
    std::string expected;
    for (std::size_t i = 0; i < cases.size(); ++i) expected += "org.freedesktop.appearance color-scheme\n";
    EXPECT_EQ(portal_.calls(), expected);
}

TEST_F(GuiThemeDesktop, TheChainDecidesFromTheDesktop) {
    struct Case {
        const char* name;
        std::string portal;
        std::string gsettings;
        std::optional<std::string> gtk_theme;
        std::optional<std::string> override_variable;
        bool dark;
        bool gsettings_runs;
    };
    const std::vector<Case> cases{
        {"portal dark", "1", "'default'", std::nullopt, std::nullopt, true, false},
        {"portal light beats GTK_THEME", "2", "'prefer-dark'", "Adwaita:dark", std::nullopt, false, false},
        {"no preference: gsettings", "0", "'prefer-dark'", std::nullopt, std::nullopt, true, true},
        {"wrong type: gsettings", "string:1", "'prefer-dark'", std::nullopt, std::nullopt, true, true},
        {"portal error: GTK_THEME", "error", "'default'", "Adwaita:dark", std::nullopt, true, true},
        {"nothing says dark", "0", "'prefer-light'", "Adwaita", std::nullopt, false, true},
        {"the override decides alone", "1", "'prefer-dark'", "Adwaita:dark", "light", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir_ / "gsettings-ran");
        portal_.set_answer(c.portal);
        set_gsettings(c.gsettings);
        if (c.gtk_theme)
            env_.set("GTK_THEME", *c.gtk_theme);
        else
            env_.unset("GTK_THEME");
        if (c.override_variable)
            env_.set("VELMORA_SYNC_THEME", *c.override_variable);
        else
            env_.unset("VELMORA_SYNC_THEME");
        EXPECT_EQ(detect_dark_mode(), c.dark);
        EXPECT_EQ(gsettings_ran(), c.gsettings_runs);
    }
}

TEST_F(GuiThemeDesktop, GsettingsStartsWithDefaultSignalsAndAnEmptyMask) {
    // The window ignores SIGPIPE like every process of the program, and the
    // theme thread may run with signals blocked; gsettings must get neither.
    const bool dark = fixtures::with_signals_disturbed([] { return detect_dark_mode(); });

    EXPECT_FALSE(dark);
    EXPECT_EQ(fixtures::file_text(dir_ / "gsettings-ran"), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST_F(GuiThemeDesktop, AHungPortalOrGsettingsHoldsTheCheckOnlyTwoSecondsEach) {
    // Unbounded, the portal call would wait for the bus's own 25 s limit.
    struct Case {
        const char* name;
        std::string portal;
        std::string gsettings;
        bool dark;
        Clock::duration at_least;
    };
    env_.set("GTK_THEME", "Adwaita:dark");
    const std::vector<Case> cases{
        {"portal hangs", "hang", "'prefer-dark'", true, 2s},
        {"gsettings hangs", "0", "hang", true, 2s},
        {"both hang", "hang", "hang", true, 4s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        portal_.set_answer(c.portal);
        set_gsettings(c.gsettings);
        const auto start = Clock::now();
        EXPECT_EQ(detect_dark_mode(), c.dark);
        const auto took = Clock::now() - start;
        EXPECT_GE(took, c.at_least);
        EXPECT_LT(took, c.at_least + 8s);
    }
}

TEST_F(GuiThemeDesktop, WithoutASessionBusOrGsettingsGtkThemeDecides) {
    env_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").native());
    env_.set("PATH", (dir_ / "empty").native());
    const std::vector<std::pair<std::optional<std::string>, bool>> cases{
        {"Adwaita:dark", true}, {"Adwaita", false}, {std::nullopt, false}};
    for (const auto& [gtk_theme, dark] : cases) {
        SCOPED_TRACE(gtk_theme.value_or("(unset)"));
        if (gtk_theme)
            env_.set("GTK_THEME", *gtk_theme);
        else
            env_.unset("GTK_THEME");
        EXPECT_EQ(read_portal_color_scheme(2s), std::nullopt);
        EXPECT_EQ(detect_dark_mode(), dark);
    }
}

TEST_F(GuiThemeDesktop, ABusThatNeverAnswersHoldsThePortalCheckOnlyItsLimit) {
    // A listener that takes connections into its queue and never says a
    // word: the connection's own authentication must not outlast the limit.
    const auto path = dir_ / "silent-bus";
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 16), 0);
    env_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path.native());

    const auto start = Clock::now();
    EXPECT_EQ(read_portal_color_scheme(2s), std::nullopt);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 10s);
}

// The theme thread against the same desktop, whose stand-in gsettings also
// serves `monitor`: it records its pid and prints what the test writes into
// a FIFO, until it is killed.
class GuiThemeWatch : public GuiThemeDesktop {
protected:
    GuiThemeWatch() {
        ::mkfifo(fifo().c_str(), 0600);
        const auto bin = dir_ / "bin";
        const std::string calls = (dir_ / "gsettings-calls").native();
        const std::string answer = (dir_ / "gsettings-answer").native();
        const std::string pids = (dir_ / "monitor-pids").native();
        // clang-format off
        fixtures::write_file(bin / "gsettings", "#!/bin/sh\n"
                                               "printf '%s\\n' \"$1\" >> '" + calls + "'\n"
                                               "case \"$*\" in\n"
                                               "'get org.gnome.desktop.interface color-scheme')\n"
                                               "  printf '%s\\n' \"$(cat '" + answer + "')\";;\n"
                                               "'monitor org.gnome.desktop.interface color-scheme')\n"
                                               "  echo $$ >> '" + pids + "'\n"
                                               "  exec 3<> '" + fifo().native() + "'\n"
                                               "  exec cat <&3;;\n"
                                               "*) exit 1;;\n"
                                               "esac\n");
        // clang-format on
    }

    std::filesystem::path fifo() const { return dir_ / "monitor-fifo"; }
    int count_of(const std::string& text, const std::string& line) const {
        int count = 0;
        std::istringstream in(text);
        for (std::string each; std::getline(in, each);) count += each == line;
        return count;
    }
    int gsettings_gets() const { return count_of(fixtures::file_text(dir_ / "gsettings-calls"), "get"); }
    int monitor_starts() const { return count_of(fixtures::file_text(dir_ / "gsettings-calls"), "monitor"); }
    int portal_calls() const { return count_of(portal_.calls(), "org.freedesktop.appearance color-scheme"); }
    std::vector<pid_t> monitor_pids() const {
        std::vector<pid_t> out;
        std::istringstream in(fixtures::file_text(dir_ / "monitor-pids"));
        for (pid_t pid = 0; in >> pid;) out.push_back(pid);
        return out;
    }
    // What the running monitor prints, as gsettings prints a change.
    bool monitor_says(const std::string& value) {
        int fd = -1;
        // Only while a monitor holds the FIFO open; never blocks.
        if (!waiting::eventually([&] { return (fd = ::open(fifo().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }))
            return false;
        const UniqueFd owned(fd);
        const std::string line = "color-scheme: " + value + "\n";
        return ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }

    // Starts a watcher whose flag holds the first decision, as the window does.
    void start() {
        dark_ = std::make_shared<std::atomic<bool>>(detect_dark_mode());
        auto started = ThemeWatcher::start(dark_, [this] { ++repaints_; });
        ASSERT_TRUE(started) << started.error().message;
        watcher_ = std::move(*started);
    }
    // The follower sets the flag, then asks for the repaint: a test that
    // counts repaints waits for both.
    ::testing::AssertionResult dark_becomes(bool wanted, int repaints) {
        if (waiting::eventually([&] { return dark_->load() == wanted && repaints_ == repaints; }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "dark " << dark_->load() << ", repaints " << repaints_;
    }

    std::shared_ptr<std::atomic<bool>> dark_;
    std::atomic<int> repaints_{0};
    std::unique_ptr<ThemeWatcher> watcher_;  // stopped before the rest goes
};

TEST_F(GuiThemeWatch, PortalSignalsAreFollowedWithoutAskingAgain) {
    portal_.set_answer("2");
    start();
    ASSERT_FALSE(dark_->load());
    // At its start it asks the portal once, on its own connection, and
    // starts the monitor; the portal decides, so gsettings is never asked.
    ASSERT_TRUE(waiting::eventually([&] { return portal_calls() == 2 && monitor_starts() == 1; }));

    struct Step {
        const char* name;
        std::vector<std::string> signals;  // the fixture's lines
        bool dark;
        int repaints;
    };
    const std::vector<Step> steps{
        {"to dark", {"changed 1"}, true, 1},
        {"the same value repaints nothing; then light", {"changed 1", "changed 2"}, false, 2},
        // Had the other key been taken, the window would have gone dark,
        // light and dark again: two more repaints.
        {"another key is not the colour scheme",
         {"changed 1 org.freedesktop.appearance accent-color", "changed 2", "changed 1"},
         true,
         3},
        {"a wrong type says nothing: gsettings decides", {"changed string:1"}, false, 4},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        for (const auto& line : step.signals) portal_.send(line);  // done in this order
        ASSERT_TRUE(dark_becomes(step.dark, step.repaints));
    }
    // Every value came with its signal: no call and no new process for it,
    // and gsettings was asked once, when the portal stopped deciding.
    EXPECT_EQ(portal_calls(), 2);
    EXPECT_EQ(monitor_starts(), 1);
    EXPECT_EQ(gsettings_gets(), 1);
}

TEST_F(GuiThemeWatch, TheMonitorIsFollowedWhenThePortalHasNoPreference) {
    portal_.set_answer("0");
    start();
    ASSERT_FALSE(dark_->load());
    // Its own look at gsettings once the portal said 0.
    ASSERT_TRUE(waiting::eventually([&] { return gsettings_gets() == 2 && monitor_pids().size() == 1; }));

    const std::vector<std::pair<std::string, bool>> changes{
        {"'prefer-dark'", true}, {"'prefer-light'", false}, {"'prefer-dark'", true}, {"'default'", false}};
    int repaints = 0;
    for (const auto& [value, dark] : changes) {
        SCOPED_TRACE(value);
        ASSERT_TRUE(monitor_says(value));
        ++repaints;
        ASSERT_TRUE(dark_becomes(dark, repaints));
    }
    EXPECT_EQ(gsettings_gets(), 2);
    EXPECT_EQ(monitor_starts(), 1);
    EXPECT_EQ(portal_calls(), 2);
}

TEST_F(GuiThemeWatch, AtRestNothingIsAskedOrStartedAndTheOverrideWatchesNothing) {
    portal_.set_answer("1");
    env_.set("VELMORA_SYNC_THEME", "light");
    start();
    const auto fixed = std::move(watcher_);
    const auto fixed_dark = dark_;
    env_.unset("VELMORA_SYNC_THEME");
    start();
    ASSERT_TRUE(waiting::eventually([&] { return portal_calls() == 2 && monitor_starts() == 1; }));
    // The polling check this replaces asked every 3 s; this is about the
    // only way to show that nothing runs at rest: watch a while.
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(portal_calls(), 2);  // the second first decision, and the watcher's
    EXPECT_EQ(monitor_starts(), 1);
    EXPECT_EQ(gsettings_gets(), 0);
    EXPECT_EQ(repaints_, 0);
    EXPECT_FALSE(fixed_dark->load());
    EXPECT_TRUE(dark_->load());
}

TEST_F(GuiThemeWatch, TheMonitorEndsWithTheWatcher) {
    portal_.set_answer("0");
    start();
    ASSERT_TRUE(waiting::eventually([&] { return monitor_pids().size() == 1; }));
    const pid_t monitor = monitor_pids()[0];
    ASSERT_EQ(::kill(monitor, 0), 0);
    watcher_.reset();
    // Ended and reaped by then: its pid names no process.
    EXPECT_EQ(::kill(monitor, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST_F(GuiThemeWatch, APortalOrBusThatGoesAwayLeavesTheChainToTheOthers) {
    portal_.set_answer("1");
    start();
    ASSERT_TRUE(dark_->load());
    ASSERT_TRUE(waiting::eventually([&] { return portal_calls() == 2 && monitor_starts() == 1; }));

    portal_.send("leave");                // the bus answers for it now: no such name
    ASSERT_TRUE(dark_becomes(false, 1));  // gsettings says 'default', GTK_THEME unset
    EXPECT_EQ(gsettings_gets(), 1);
    portal_.send("return");  // asked again, and decides again
    ASSERT_TRUE(dark_becomes(true, 2));
    EXPECT_EQ(portal_calls(), 3);

    portal_.stop();  // the whole session bus ends
    ASSERT_TRUE(dark_becomes(false, 3));
}

TEST_F(GuiThemeWatch, AMonitorThatEndsLeavesOneGetAndIsStartedAgain) {
    portal_.set_answer("0");
    start();
    ASSERT_TRUE(waiting::eventually([&] { return gsettings_gets() == 2 && monitor_pids().size() == 1; }));
    ASSERT_TRUE(monitor_says("'prefer-dark'"));
    ASSERT_TRUE(dark_becomes(true, 1));

    ::kill(monitor_pids()[0], SIGKILL);
    // Asked once on its own: the file says 'default'.
    ASSERT_TRUE(dark_becomes(false, 2));
    // Started again a little later, and followed again.
    ASSERT_TRUE(waiting::eventually([&] { return monitor_pids().size() == 2; }));
    ASSERT_TRUE(monitor_says("'prefer-dark'"));
    ASSERT_TRUE(dark_becomes(true, 3));
    // The first decision, the watcher's start, the monitor's end and its
    // new start: what it missed meanwhile is asked once each time.
    EXPECT_EQ(gsettings_gets(), 4);
}

}  // namespace
}  // namespace velmora::gui_theme_test
