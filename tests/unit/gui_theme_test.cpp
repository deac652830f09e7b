// The dark-mode chain: its order with replaced probes (which source decides,
// and which are never asked), then end to end with the real probes against a
// fake portal on a private session bus, a fake gsettings on PATH and
// GTK_THEME; and the theme thread's rule of repainting only on a change.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "env_guard.h"
#include "gui/window/theme.h"
#include "gui_fixtures.h"
#include "temp_dir.h"
#include "util/unique_fd.h"

namespace velmora {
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

TEST(GuiThemeFollow, RepaintsOnlyWhenTheAnswerChanges) {
    // The answers of six checks in a row; the flag starts light.
    const std::vector<bool> answers{false, false, true, true, true, false};
    std::atomic<bool> dark{false};
    std::stop_source stop;
    std::size_t checks = 0;
    std::vector<bool> at_repaint;  // the flag as the UI thread would see it
    const RepaintRequest repaint = [&] { at_repaint.push_back(dark.load()); };
    const auto detect = [&] {
        const bool answer = answers[checks++];
        if (checks == answers.size()) stop.request_stop();  // ends after this check
        return answer;
    };
    follow_theme(dark, repaint, detect, 1ms, stop.get_token());

    EXPECT_EQ(checks, answers.size());
    EXPECT_EQ(at_repaint, (std::vector<bool>{true, false}));
    EXPECT_FALSE(dark.load());
}

TEST(GuiThemeFollow, TheFirstCheckComesOneIntervalAfterTheStart) {
    std::atomic<bool> dark{true};
    std::atomic<int> checks{0};
    std::atomic<int> repaints{0};
    const auto start = Clock::now();
    {
        std::jthread thread([&](std::stop_token stop) {
            follow_theme(
                dark, [&] { ++repaints; }, [&] { return ++checks, false; }, 1h, stop);
        });
    }  // asks the thread to stop and joins it: the wait ends at the request
    EXPECT_LT(Clock::now() - start, 30s);
    EXPECT_EQ(checks.load(), 0);
    EXPECT_EQ(repaints.load(), 0);
    EXPECT_TRUE(dark.load());  // the value from before the thread stays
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
        testing::write_file(bin / "gsettings", "#!/bin/sh\n"
                                               "{ " + testing::shell_signal_state + "; } >> '" + ran + "'\n"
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

    void set_gsettings(const std::string& answer) { testing::write_file(dir_ / "gsettings-answer", answer); }
    bool gsettings_ran() const { return std::filesystem::exists(dir_ / "gsettings-ran"); }

    TempDir dir_{"velmora-theme"};
    EnvGuard env_;
    testing::FakePortal portal_;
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
    const bool dark = testing::with_signals_disturbed([] { return detect_dark_mode(); });

    EXPECT_FALSE(dark);
    EXPECT_EQ(testing::file_text(dir_ / "gsettings-ran"), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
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

TEST_F(GuiThemeDesktop, TheThemeThreadFollowsTheDesktopAndRepaintsOnce) {
    portal_.set_answer("2");
    std::atomic<bool> dark{detect_dark_mode()};
    ASSERT_FALSE(dark.load());
    std::mutex mutex;
    std::condition_variable changed;
    int checks = 0;
    int repaints = 0;
    std::jthread thread([&](std::stop_token stop) {
        follow_theme(
            dark,
            [&] {
                std::lock_guard lock(mutex);
                ++repaints;
                changed.notify_all();
            },
            [&] {
                const bool answer = detect_dark_mode();
                std::lock_guard lock(mutex);
                ++checks;
                changed.notify_all();
                return answer;
            },
            50ms, stop);
    });
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, waiting::scaled(30s), [&] { return checks >= 2; }));
    EXPECT_EQ(repaints, 0);  // unchanged answers repaint nothing

    portal_.set_answer("1");  // the desktop switches to dark
    const int before = checks;
    ASSERT_TRUE(changed.wait_for(lock, waiting::scaled(30s), [&] { return repaints == 1; }));
    EXPECT_TRUE(dark.load());
    ASSERT_TRUE(changed.wait_for(lock, waiting::scaled(30s), [&] { return checks >= before + 4; }));
    EXPECT_EQ(repaints, 1);
    lock.unlock();
    thread.request_stop();
}

}  // namespace
}  // namespace velmora
