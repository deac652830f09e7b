/*
 * Tests the command line given to a window process, the words that name window kinds, and the
 * desktop notice, which runs notify-send found through PATH. The notice tests put a fake
 * notify-send script in a temporary folder named after the process. The script records its
 * arguments in a file, and each test waits for that file or checks that it never appears.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "env_guard.h"
#include "main/notices.h"
#include "main/window_processes.h"
#include "waiting.h"

namespace velmora::app_glue_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A default base folder is left off the command line, while any other is passed as one word even
// when it holds a space. The position goes as a single "x,y" word, negative values included.
TEST(WindowArgs, BaseDirOnlyForOtherFoldersAndAtAsOneWord) {
    const BaseDir default_base{"/home/u/.velmora", true};
    const BaseDir other{"/srv/a b", false};
    using Args = std::vector<std::string>;
    EXPECT_EQ(WindowProcesses::window_args(default_base, WindowKind::Home, std::nullopt), (Args{"--window", "home"}));
    EXPECT_EQ(WindowProcesses::window_args(default_base, WindowKind::Panel, std::pair{-5, 10}),
              (Args{"--window", "panel", "--at", "-5,10"}));
    EXPECT_EQ(WindowProcesses::window_args(other, WindowKind::Setup, std::nullopt),
              (Args{"--window", "setup", "--base-dir", "/srv/a b"}));
}

// The words are what the agent passes to a window process on its command
// line, so each kind and its word must map both ways, and nothing else may.
TEST(WindowKindWords, EachKindHasOneWordThatNamesItBack) {
    const std::pair<WindowKind, std::string_view> words[] = {
        {WindowKind::Setup, "setup"}, {WindowKind::Panel, "panel"}, {WindowKind::Home, "home"}};
    for (const auto& [kind, word] : words) {
        EXPECT_EQ(window_word(kind), word);
        EXPECT_EQ(window_kind_from_word(word), kind) << word;
    }
    // Matching is exact: a different case, surrounding spaces and unknown names are all refused.
    for (const std::string_view other : {"", "Setup", "HOME", "home ", " panel", "settings", "compact"})
        EXPECT_FALSE(window_kind_from_word(other)) << other;
}

class NoticeTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("velmora-notice-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The script writes each argument on its own line into args.tmp and then renames it, so args
    // is complete as soon as wait_for_args sees it.
    void write_fake_notify_send() {
        const auto script = dir_ / "notify-send";
        std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \""
                              << (dir_ / "args.tmp").native() << "\"\nmv \"" << (dir_ / "args.tmp").native() << "\" \""
                              << (dir_ / "args").native() << "\"\n";
        // owner_all makes the script executable, which running it from PATH needs.
        fs::permissions(script, fs::perms::owner_all);
    }

    std::string wait_for_args() {
        waiting::eventually([&] { return fs::exists(dir_ / "args"); });
        std::ifstream in(dir_ / "args");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path dir_;
};

TEST_F(NoticeTest, RunsNotifySendFromPathWithTheFourArguments) {
    write_fake_notify_send();
    EnvGuard env;
    env.set("PATH", dir_.native() + ":/usr/bin:/bin");
    // The quotes and $HOME must reach the script literally, so the text does not pass through a
    // shell that expands it.
    show_notice(Notice{"Velmora Sync needs your attention", "Body with 'quotes' and $HOME"});
    EXPECT_EQ(wait_for_args(),
              "--app-name=Velmora Sync\n--icon=org.velmora.Sync\nVelmora Sync needs your attention\n"
              "Body with 'quotes' and $HOME\n");
}

TEST_F(NoticeTest, NoNotifySendOnPathDropsTheNotice) {
    write_fake_notify_send();
    EnvGuard env;
    env.set("PATH", (dir_ / "elsewhere").native());
    show_notice(Notice{"t", "b"});
    // Absence can only be shown after a pause, which gives a wrongly started script time to write
    // its record.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(fs::exists(dir_ / "args"));
}

}  // namespace
}  // namespace velmora::app_glue_test
