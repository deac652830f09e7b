/*
 * Unit tests for the update and agent-scan helpers. They check app and release version parsing and
 * ordering, name sanitising and argument filtering, and the search for agent programs on a
 * PATH-style string. They also check how a spawned shell's descendant processes are classed as
 * agents or as busy work. The process tests start real `/bin/sh` children under a per-process
 * temporary directory, poll until the expected programs run, and then kill them.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "engine/agent_scan.h"
#include "engine/engine.h"
#include "engine/updates.h"
#include "procs/proc_info.h"
#include "procs/spawn.h"
#include "waiting.h"

namespace velmora::updates_scan_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(UpdateVersions, AppIsNewer) {
    // Built in: 1.0.5, build 202611200424.
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"1.0.5", "202611200425", true},
        {"1.0.5", "202611200424", false},
        {"1.0.5.0", "202611200423", false},
        {"1.1", "1", true},
        {"1.1", "", true},
        {"rc9", "999999999999", false},
        {"1.0.4", "999999999999", false},
        {"1.0.5-beta", "202611200425", true},
        {"", "", false},
        {"1.0.18446744073709551616", "", false},
    };
    for (auto [version, build, newer] : cases)
        EXPECT_EQ(app_version_newer(version, build), newer) << version << "+" << build;
    // Parsing stops at the first non-numeric suffix, so "-beta" is dropped and the parts before it
    // remain.
    EXPECT_EQ(parse_dotted_version("1.0.5-beta"), (std::vector<std::uint64_t>{1, 0, 5}));
    // An empty string still yields one zero component rather than an empty vector.
    EXPECT_EQ(parse_dotted_version(""), (std::vector<std::uint64_t>{0}));
}

TEST(UpdateVersions, PackageOrder) {
    auto v = [](const char* t) { return parse_release_version(std::string(t)); };
    // A release version needs exactly three numeric parts and at most one "+build" suffix with
    // digits. Empty parts, signs, letters and a second '+' are rejected.
    for (const char* bad : {"2.0", "2.0.0.0", "dev", "2.0.0+x", "2..0", "2.0.-1", "2.0.+1", "a.b.c", "2.0.0+1+2"})
        EXPECT_FALSE(v(bad)) << bad;
    EXPECT_FALSE(parse_release_version(std::nullopt));
    // Surrounding spaces are accepted, and a build with a leading zero still parses.
    ASSERT_TRUE(v(" 2.0.0+09 "));
    // Builds compare as numbers, so 09 is below 10. Any build beats no build, a higher minor beats
    // any build, and 10.0.0 beats 9.9.9 numerically rather than as text.
    const std::tuple<const char*, const char*, bool> newer[] = {
        {"2.0.0+10", "2.0.0+9", true},   {"2.0.0", "2.0.0", false},   {"2.0.0+1", "2.0.0", true},
        {"2.0.0+09", "2.0.0+10", false}, {"2.1.0", "2.0.9+99", true}, {"10.0.0", "9.9.9", true},
    };
    for (auto [a, b, expected] : newer) EXPECT_EQ(release_newer(*v(a), *v(b)), expected) << a << " vs " << b;
}

TEST(UpdateNames, DashesAndKeptArgs) {
    EXPECT_EQ(dashes_for_unsafe_chars("1.2.0 rc/1"), "1.2.0-rc-1");
    // The two UTF-8 bytes of the accented letter each become a dash, the slash becomes one, and
    // the dots are kept.
    EXPECT_EQ(dashes_for_unsafe_chars("../\u00e9x"), "..--x");
    const std::vector<std::string> args{"run", "--autostart", "--base-dir", "/b", "--after-update"};
    // Only --autostart and --after-update are dropped; --base-dir keeps its value right after it.
    EXPECT_EQ(kept_args(args), (std::vector<std::string>{"run", "--base-dir", "/b"}));
    EXPECT_FALSE(path_is_writable(std::nullopt));
    EXPECT_TRUE(path_is_writable(fs::temp_directory_path()));
}

// The executable names of the processes under `root`, sorted.
std::vector<std::string> programs_under(pid_t root) {
    std::vector<std::string> names;
    for (pid_t pid : descendant_pids(root))
        if (auto exe = process_exe(pid)) names.push_back(exe->filename().native());
    // Sorting makes the result comparable with a sorted expected list, whatever order the pids
    // come in.
    std::sort(names.begin(), names.end());
    return names;
}

using waiting::eventually;

// Whether some process under `root` satisfies `test`.
bool any_under(pid_t root, const std::function<bool(pid_t)>& test) {
    const std::vector<pid_t> pids = descendant_pids(root);
    return std::any_of(pids.begin(), pids.end(), test);
}

class ScanTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Naming the directory after this process id keeps test processes running at the same time
        // apart. remove_all first clears anything left by an earlier run.
        dir_ = fs::temp_directory_path() / ("velmora-scan-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "a");
        fs::create_directories(dir_ / "b");
    }
    void TearDown() override { fs::remove_all(dir_); }
    void make(const fs::path& p, bool executable, const std::string& text = "#!/bin/sh\nsleep 30\n") {
        std::ofstream(p) << text;
        // Executable files get every owner permission; the rest only owner read and write, so they
        // have no execute bit.
        fs::permissions(p, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    }
    fs::path dir_;
};

TEST_F(ScanTest, AgentsOnPathInTableOrder) {
    make(dir_ / "a" / "opencode", true);
    make(dir_ / "a" / "cursor", true);  // not the executable name of Cursor
    make(dir_ / "a" / "codex", false);  // no execute bit
    make(dir_ / "b" / "codex", true);
    make(dir_ / "b" / "cursor-agent", true);
    fs::create_directories(dir_ / "a" / "claude");  // a folder is no program
    // The empty entry between the two directories must not stop the search from reaching b.
    const auto found = find_agents_on_path((dir_ / "a").native() + "::" + (dir_ / "b").native());
    std::vector<std::string> ids;
    for (const auto& a : found) ids.push_back(a.id + "/" + a.name);
    // codex comes from b because a's copy is not executable, and cursor-agent maps to Cursor. The
    // result order differs from directory order, since opencode from a comes last.
    EXPECT_EQ(ids, (std::vector<std::string>{"codex/Codex", "cursor/Cursor", "opencode/OpenCode"}));
}

TEST_F(ScanTest, WorkingAgentsAndBusyUnderTheChild) {
    make(dir_ / "a" / "claude", true);
    make(dir_ / "a" / "codex", true);
    make(dir_ / "a" / "cloudflared", true);
    // The "sync application": a shell whose children are the agents.
    const std::string script =
        "sh " + (dir_ / "a" / "codex").native() + " & " +                    // script as the second argument: counts
        "sh -c 'sleep 30' " + (dir_ / "a" / "claude").native() + " & wait";  // third argument: does not
    Command command;
    command.program = "/bin/sh";
    command.args = {"-c", script};
    auto child = spawn(command);
    ASSERT_TRUE(child);

    auto [sender, receiver] = EngineChannel::make();
    auto shared = std::make_shared<SharedStatus>(BaseDir{dir_, false}, View{}, sender);
    EngineState state(std::move(receiver), sender, BaseDir{dir_, false}, Settings{}, shared);
    // scan_agents looks for agent programs in this path; cloudflared is on it but is not expected
    // among the agents.
    state.login_path = (dir_ / "a").native();
    AppChild app;
    app.pid = child->pid();
    state.child = std::move(app);
    // Until both jobs run their programs: a job is a forked copy of the
    // shell until then, and neither would be told apart from that copy.
    const std::string claude = (dir_ / "a" / "claude").native();
    ASSERT_TRUE(eventually([&] {
        // Both jobs must have run their programs before scanning: the codex script shows up as a
        // sh argument, and the claude path as the last argument of `sh -c`.
        return any_under(child->pid(), [](pid_t pid) { return std::ranges::count(cmdline_names(pid), "codex") > 0; }) &&
               any_under(child->pid(), [&](pid_t pid) {
                   const auto args = process_cmdline(pid);
                   return !args.empty() && args.back() == claude;
               });
    }));

    scan_agents(state);
    const View view = shared->snapshot().view;
    ASSERT_EQ(view.agents.size(), 2u);
    // claude is on the path but carries false, since it is only a trailing argument to `sh -c`;
    // codex carries true.
    EXPECT_EQ(view.agents[0], (Agent{"claude", "Claude", false}));
    EXPECT_EQ(view.agents[1], (Agent{"codex", "Codex", true}));
    EXPECT_GE(state.child->descendants.size(), 2u);
    EXPECT_TRUE(agent_busy(state.child));
    EXPECT_FALSE(agent_busy(std::nullopt));

    // The same findings again publish nothing.
    const auto serial = shared->snapshot().serial;
    scan_agents(state);
    // An unchanged serial shows the second scan published nothing new.
    EXPECT_EQ(shared->snapshot().serial, serial);
    child->signal_group(SIGKILL);
    // The group signal is followed by a kill of each remaining descendant, so no sleeper outlives
    // the test.
    for (pid_t pid : descendant_pids(child->pid())) ::kill(pid, SIGKILL);
}

TEST_F(ScanTest, OnlyCloudflaredIsNotBusy) {
    // A copy of sleep under the name cloudflared runs with that executable name for 30 seconds.
    fs::copy_file("/bin/sleep", dir_ / "a" / "cloudflared");
    // Whether a shell counts as busy once exactly `programs` (executable
    // names, sorted) run under it.
    auto busy_under_shell = [&](const std::string& script, const std::vector<std::string>& programs) {
        Command command;
        command.program = "/bin/sh";
        command.args = {"-c", script};
        auto child = spawn(command);
        if (!child) throw std::runtime_error(child.error().message);
        // A background job is a forked copy of the shell until it has run its
        // program, and a shell under the child is busy: ask only once every
        // program has started.
        const bool started = eventually([&] { return programs_under(child->pid()) == programs; });
        AppChild app;
        app.pid = child->pid();
        std::optional<AppChild> running = std::move(app);
        const bool busy = agent_busy(running);
        // The children are killed before the start check throws, so a failed wait leaves no
        // processes behind.
        for (pid_t pid : descendant_pids(child->pid())) ::kill(pid, SIGKILL);
        if (!started) throw std::runtime_error("the programs under " + script + " never all started");
        return busy;
    };
    const std::string tunnel = (dir_ / "a" / "cloudflared").native() + " 30 & ";
    // One or two cloudflared processes alone leave the shell not busy, while any other program
    // beside them makes it busy.
    EXPECT_FALSE(busy_under_shell(tunnel + "wait", {"cloudflared"}));
    EXPECT_FALSE(busy_under_shell(tunnel + tunnel + "wait", {"cloudflared", "cloudflared"}));
    EXPECT_TRUE(busy_under_shell(tunnel + "sleep 30 & wait", {"cloudflared", "sleep"}));
}

}  // namespace
}  // namespace velmora::updates_scan_test
