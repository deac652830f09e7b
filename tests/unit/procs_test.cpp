// Process helpers against real processes, pipes and /proc. Suites start with
// "Proc" (run_capture's with "ProcCapture", terminate_tree's with
// "ProcTerminate"). Waits on other processes have generous bounds; nothing
// here asserts that anything is fast.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "env_guard.h"
#include "procs/capture.h"
#include "procs/open_url.h"
#include "procs/proc_info.h"
#include "procs/process_handle.h"
#include "procs/reaper.h"
#include "procs/search_path.h"
#include "procs/spawn.h"
#include "procs/tree.h"
#include "temp_dir.h"
#include "waiting.h"

namespace velmora::procs_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The bound for anything another process must do.
const auto patience = waiting::scaled(20s);

void write_file(const fs::path& path, std::string_view content, fs::perms perms = fs::perms(0644)) {
    std::ofstream(path, std::ios::binary) << content;
    fs::permissions(path, perms);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

using waiting::eventually;

// Running means present and not a zombie; a zombie cannot act on anything.
bool running(pid_t pid) {
    auto stat = read_proc_stat(pid);
    return stat && stat->state != 'Z' && stat->state != 'X';
}

// Streams on the null device, so that a stray child never holds the test
// runner's output open.
Command program(std::string name, std::vector<std::string> args = {}) {
    Command command;
    command.program = std::move(name);
    command.args = std::move(args);
    command.stdin_mode = command.stdout_mode = command.stderr_mode = Stdio::null;
    return command;
}

// /bin/sh running `script` with `extra` as $1, $2, ...
Command shell(std::string script, std::vector<std::string> extra = {}) {
    Command command = program("/bin/sh", {"-c", std::move(script), "sh"});
    for (auto& arg : extra) command.args.push_back(std::move(arg));
    return command;
}

// The first `count` lines that a child writes to `fd`.
std::vector<std::string> read_lines(int fd, size_t count) {
    std::vector<std::string> lines;
    std::string pending;
    const auto deadline = Clock::now() + patience;
    while (lines.size() < count && Clock::now() < deadline) {
        pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[512];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        for (size_t nl; lines.size() < count && (nl = pending.find('\n')) != std::string::npos;) {
            lines.push_back(pending.substr(0, nl));
            pending.erase(0, nl + 1);
        }
    }
    EXPECT_EQ(lines.size(), count) << "the child wrote too few lines";
    return lines;
}

std::vector<pid_t> as_pids(const std::vector<std::string>& lines) {
    std::vector<pid_t> pids;
    for (const auto& line : lines) pids.push_back(static_cast<pid_t>(std::stol(line)));
    return pids;
}

// A started child that echoes a line and then waits for more input: a
// process is only seen whole in /proc once it has run (the kernel fills in
// its command line after spawn has returned).
struct WaitingChild {
    Child child;
    UniqueFd in, out;
};

WaitingChild start_waiting(Command command) {
    command.stdin_mode = Stdio::pipe;
    command.stdout_mode = Stdio::pipe;
    auto child = spawn(command);
    if (!child) throw std::runtime_error(child.error().message);
    UniqueFd in = child->take_stdin();
    UniqueFd out = child->take_stdout();
    WaitingChild started{std::move(*child), std::move(in), std::move(out)};
    if (::write(started.in.get(), "hi\n", 3) != 3) throw std::runtime_error("write");
    read_lines(started.out.get(), 1);
    return started;
}

// Kills what a test's process group left behind, however the test ends;
// declared after the Child, so that it acts before the Child reaps.
struct KillGroupAtEnd {
    Child& child;
    ~KillGroupAtEnd() { child.signal_group(SIGKILL); }
};

// ---------------------------------------------------------------------------
// /proc readers

TEST(ProcInfo, StatFieldsAreCountedFromTheLastParenthesis) {
    // 52 fields as the kernel writes them; starttime is field 22.
    const std::string tail =
        " 0 -1 4194304 0 0 0 0 0 0 0 0 20 0 1 0 987654 1000 100 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0";
    struct Case {
        std::string text;
        std::optional<ProcStat> expected;
    };
    const Case cases[] = {
        {"42 (sleep) S 7 42 42" + tail, ProcStat{'S', 7, 987654}},
        {"42 (a) b (c) d) Z 9 42 42" + tail, ProcStat{'Z', 9, 987654}},
        {"42 ( ) ) R 1 42 42" + tail, ProcStat{'R', 1, 987654}},
        {"42 sleep S 7 42 42" + tail, std::nullopt},  // no parenthesis
        {"42 (x) S x7 42 42" + tail, std::nullopt},   // parent id not a number
        {"42 (x) S 7 42 42 0 0", std::nullopt},       // cut short before starttime
        {"42 (x)  S 7 42 42" + tail, std::nullopt},   // fields separated by single blanks only
    };
    for (const Case& c : cases) {
        auto got = parse_proc_stat(c.text);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.text;
        if (!got) continue;
        EXPECT_EQ(got->state, c.expected->state) << c.text;
        EXPECT_EQ(got->ppid, c.expected->ppid) << c.text;
        EXPECT_EQ(got->start_time, c.expected->start_time) << c.text;
    }
}

TEST(ProcInfo, ExeFileName) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"/usr/bin/node", "node"},
        {"/usr/bin/node (deleted)", "node"},
        {"/opt/app (deleted) (deleted)", "app"},
        {"/opt/my app (v2)", "my app (v2)"},
        {"node", "node"},
        {"-c", "-c"},
        {"/usr/lib/", "lib"},
        {"/usr/lib/.", "lib"},
        {"/opt/bad\xff", "bad\uFFFD"},
        {"/", std::nullopt},
        {"", std::nullopt},
        {"/usr/..", std::nullopt},
        {"..", std::nullopt},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(exe_file_name(path), expected) << path;
}

TEST(ProcInfo, CmdlineDropsEmptyArgumentsAndReplacesInvalidUtf8) {
    WaitingChild started = start_waiting(shell("read x; echo \"$x\"; read y", {"", "\xff-z", "last"}));
    EXPECT_EQ(process_cmdline(started.child.pid()),
              (std::vector<std::string>{"/bin/sh", "-c", "read x; echo \"$x\"; read y", "sh", "\uFFFD-z", "last"}));
}

TEST(ProcInfo, CmdlineNamesLookAtTwoArgumentsThenTheExecutable) {
    TempDir dir;
    const std::string sh_exe = fs::canonical("/bin/sh").filename();
    write_file(dir / "tool.sh", "read x; echo \"$x\"; read y\n");
    // A copy of cat that is deleted while it runs: the kernel marks its
    // executable link " (deleted)".
    fs::copy_file(fs::canonical("/bin/cat"), dir / "catcopy");

    struct Case {
        Command command;
        std::vector<std::string> expected;
    };
    Case cases[] = {
        {shell("read x; echo \"$x\"; read y"), {"sh", "-c", sh_exe}},
        {program("/bin/sh", {(dir / "tool.sh").native(), "--app"}), {"sh", "tool.sh", sh_exe}},
        {program("cat"), {"cat", "cat"}},
        {program((dir / "catcopy").native(), {"-"}), {"catcopy", "-", "catcopy"}},
    };
    for (Case& c : cases) {
        const std::string program = c.command.program;
        WaitingChild started = start_waiting(std::move(c.command));
        const pid_t pid = started.child.pid();
        if (program.ends_with("catcopy")) {
            fs::remove(program);
            ASSERT_TRUE(process_exe(pid)->native().ends_with(" (deleted)"));
        }
        EXPECT_EQ(cmdline_names(pid), c.expected) << program;
    }
}

TEST(ProcInfo, AGoneProcessReadsAsAbsent) {
    auto child = spawn(program("true"));
    ASSERT_TRUE(child);
    const pid_t pid = child->pid();
    EXPECT_EQ(child->wait().code, 0);
    for (pid_t p : {pid, 0, -1}) {
        EXPECT_EQ(process_exe(p), std::nullopt) << p;
        EXPECT_TRUE(process_cmdline(p).empty()) << p;
        EXPECT_TRUE(cmdline_names(p).empty()) << p;
        EXPECT_EQ(read_proc_stat(p), std::nullopt) << p;
    }
}

TEST(ProcInfo, EnvironmentHoldsWholeEntries) {
    Command command = shell("read x; echo \"$x\"; read y");
    command.env = std::vector<std::string>{"A=1", "B=two words", "AB=3"};
    WaitingChild started = start_waiting(std::move(command));
    const pid_t pid = started.child.pid();
    const std::pair<std::vector<std::string>, bool> cases[] = {
        {{"A=1"}, true},
        {{"B=two words", "A=1"}, true},
        {{}, true},
        {{"A=2"}, false},
        {{"A"}, false},  // a name is not an entry
        {{"A=1", "C=3"}, false},
        {{"B=two"}, false},  // nor is a part of one
    };
    for (const auto& [entries, expected] : cases) {
        std::string shown;
        for (const auto& e : entries) shown += e + ";";
        EXPECT_EQ(environment_has(pid, entries), expected) << shown;
    }
    auto gone = spawn(program("true"));
    ASSERT_TRUE(gone);
    const pid_t gone_pid = gone->pid();
    gone->wait();
    EXPECT_FALSE(environment_has(gone_pid, {}));
    EXPECT_FALSE(environment_has(0, {}));
}

TEST(ProcDescendants, FindsTheWholeTreeWhateverTheCommandNames) {
    TempDir dir;
    // Command names with blanks and parentheses (the kernel keeps the first
    // 15 bytes of the executable's name), for the parent and a child.
    const fs::path odd_shell = dir / "p) (q r";
    const fs::path odd_sleep = dir / "c) x (y";
    fs::create_symlink("/bin/sh", odd_shell);
    fs::create_symlink(fs::canonical("/bin/sleep"), odd_sleep);

    // Each process is named by a letter: a and b are children of the root,
    // c a child of b, d a child of the root that b cannot see.
    Command command = program(odd_shell.native(), {"-c",
                                                   "\"$1\" 300 & echo a $!;"
                                                   " sh -c '\"$1\" 300 & echo c $!; wait' inner \"$1\" & echo b $!;"
                                                   " sleep 300 & echo d $!; wait",
                                                   "outer", odd_sleep.native()});
    command.stdout_mode = Stdio::pipe;
    command.stdin_mode = Stdio::null;
    command.group = ProcessGroup::new_group;
    auto root = spawn(command);
    ASSERT_TRUE(root) << root.error().message;
    KillGroupAtEnd cleanup{*root};
    UniqueFd out = root->take_stdout();
    std::map<char, pid_t> pid;
    for (const std::string& line : read_lines(out.get(), 4)) pid[line[0]] = std::stoi(line.substr(2));
    ASSERT_EQ(pid.size(), 4u);
    // The shell tells a child's pid as soon as it has forked it; the child
    // takes its odd name only when it executes, which on a busy machine can
    // come later.
    const std::string a_name = "/proc/" + std::to_string(pid['a']) + "/comm";
    ASSERT_TRUE(eventually([&] { return read_file(a_name).starts_with("c) x (y"); })) << read_file(a_name);
    ASSERT_TRUE(read_file("/proc/" + std::to_string(root->pid()) + "/comm").starts_with("p) (q r"));

    const std::vector<pid_t> found = descendant_pids(root->pid());
    EXPECT_EQ(found.size(), 4u) << "each descendant once";
    EXPECT_EQ(std::set<pid_t>(found.begin(), found.end()), (std::set<pid_t>{pid['a'], pid['b'], pid['c'], pid['d']}));
    EXPECT_TRUE(descendant_pids(pid['a']).empty());
    EXPECT_EQ(descendant_pids(pid['b']), std::vector<pid_t>{pid['c']});
}

// ---------------------------------------------------------------------------
// find_in_path

TEST(ProcFindInPath, FirstExecutableRegularFile) {
    TempDir dir;
    for (const char* sub : {"dir", "plain", "group", "link", "dangling", "exec", "later"})
        fs::create_directory(dir / sub);
    fs::create_directory(dir / "dir" / "tool");                         // a directory
    write_file(dir / "plain" / "tool", "", fs::perms(0644));            // no execute bit
    write_file(dir / "group" / "tool", "", fs::perms(0610));            // group execute bit only
    fs::create_symlink(dir / "group" / "tool", dir / "link" / "tool");  // followed to a match
    fs::create_symlink(dir / "nowhere", dir / "dangling" / "tool");     // leads nowhere
    write_file(dir / "exec" / "tool", "", fs::perms(0755));
    write_file(dir / "later" / "tool", "", fs::perms(0755));

    auto folder = [&](const char* sub) { return (dir / sub).native(); };
    struct Case {
        std::string path;
        std::optional<fs::path> expected;
    };
    const Case cases[] = {
        {folder("dir") + ":" + folder("plain") + ":" + folder("exec") + ":" + folder("later"), dir / "exec" / "tool"},
        {"::" + folder("dangling") + "::" + folder("later") + ":", dir / "later" / "tool"},
        {folder("plain") + ":" + folder("group"), dir / "group" / "tool"},
        {folder("link") + ":" + folder("exec"), dir / "link" / "tool"},
        {folder("dir") + ":" + folder("plain") + ":" + folder("dangling"), std::nullopt},
        {"", std::nullopt},
        {":::", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(find_in_path(c.path, "tool"), c.expected) << c.path;
    EXPECT_EQ(find_in_path(folder("exec"), "other"), std::nullopt);
}

// ---------------------------------------------------------------------------
// spawn and Child

TEST(ProcSpawn, FailuresAreValues) {
    TempDir dir;
    write_file(dir / "not-executable", "#!/bin/sh\n", fs::perms(0644));
    struct Case {
        Command command;
        int code;
    };
    Case cases[] = {
        {program((dir / "missing").native()), ENOENT},
        {program("velmora-no-such-program"), ENOENT},
        {program((dir / "not-executable").native()), EACCES},
        {program("/bin/true"), ENOENT},  // given a working folder that is missing
    };
    cases[3].command.cwd = dir / "missing-dir";
    for (Case& c : cases) {
        auto child = spawn(c.command);
        ASSERT_FALSE(child) << c.command.program;
        EXPECT_EQ(child.error().code, c.code) << child.error().message;
        EXPECT_NE(child.error().message.find(c.command.program), std::string::npos) << child.error().message;
    }
}

TEST(ProcSpawn, ExitStatusWaitDeadlineAndSignals) {
    auto exits = spawn(shell("exit 7"));
    ASSERT_TRUE(exits);
    EXPECT_EQ(exits->wait().code, 7);
    EXPECT_EQ(exits->wait().code, 7) << "a second wait returns the same status";
    EXPECT_FALSE(exits->signal(0)) << "nothing is signalled once reaped";

    auto sleeper = spawn(program("sleep", {"300"}));
    ASSERT_TRUE(sleeper);
    EXPECT_EQ(sleeper->wait_until(Clock::now() + 50ms), std::nullopt);
    EXPECT_FALSE(sleeper->has_ended());
    EXPECT_TRUE(sleeper->signal(SIGKILL));
    auto status = sleeper->wait_until(Clock::now() + patience);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);
    EXPECT_EQ(status->code, -1);
}

TEST(ProcSpawn, EnvironmentAndWorkingFolder) {
    TempDir dir;
    Command command = shell("printf '%s|%s|' \"$VELMORA_T\" \"${HOME-unset}\"; pwd -P");
    command.env = std::vector<std::string>{"VELMORA_T=one two"};
    command.cwd = dir.path();
    EXPECT_EQ(run_capture(command, patience), "one two|unset|" + fs::canonical(dir.path()).native() + "\n");
}

TEST(ProcSpawn, AChildTiedToItsStartingThreadEndsWithThatThread) {
    // A second child, not tied, outlives the same thread: the tie decides.
    std::optional<Child> tied, free;
    std::thread([&] {
        Command command;
        command.program = "sleep";
        command.args = {"600"};
        if (auto started = spawn(command)) free.emplace(std::move(*started));
        command.end_with_starting_thread = true;
        if (auto started = spawn(command)) tied.emplace(std::move(*started));
    }).join();
    ASSERT_TRUE(tied && free);
    const auto status = tied->wait_until(Clock::now() + waiting::scaled(30s));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGTERM);
    EXPECT_FALSE(free->has_ended());
}

TEST(ProcSpawn, ChildStartsWithEmptyMaskAndDefaultSignals) {
    // This process ignores SIGPIPE and may block signals in a thread; a child
    // must see neither.
    struct sigaction ignore {
    }, old_pipe{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    sigaddset(&block, SIGTERM);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

    auto status = run_capture(program("cat", {"/proc/self/status"}), patience);

    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    ASSERT_TRUE(status);
    auto field = [&](std::string_view name) {
        const size_t at = status->find(std::string(name) + ":\t");
        EXPECT_NE(at, std::string::npos) << name;
        return std::stoull(status->substr(at + name.size() + 2, 16), nullptr, 16);
    };
    EXPECT_EQ(field("SigBlk"), 0u);
    EXPECT_EQ(field("SigIgn") & (1ull << (SIGPIPE - 1)), 0u);
}

TEST(ProcSpawn, PipeEndsStayOutOfOtherChildren) {
    // If a pipe end leaked into another child, or the parent kept the
    // child's end, cat would never see the end of its input, or we of its output.
    Command cat = program("cat");
    cat.stdin_mode = Stdio::pipe;
    cat.stdout_mode = Stdio::pipe;
    auto echo = spawn(cat);
    ASSERT_TRUE(echo);
    auto bystander = spawn(program("sleep", {"300"}));
    ASSERT_TRUE(bystander);

    UniqueFd in = echo->take_stdin();
    UniqueFd out = echo->take_stdout();
    ASSERT_TRUE(in && out);
    EXPECT_FALSE(echo->take_stdin()) << "each end is handed out once";
    ASSERT_EQ(::write(in.get(), "hello", 5), 5);
    in.reset();

    std::string got;
    const auto deadline = Clock::now() + patience;
    for (;;) {
        pollfd p{.fd = out.get(), .events = POLLIN, .revents = 0};
        ASSERT_GT(::poll(&p, 1, 20000), 0) << "no end of output";
        char buf[64];
        const ssize_t n = ::read(out.get(), buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
        ASSERT_LT(Clock::now(), deadline);
    }
    EXPECT_EQ(got, "hello");
    auto status = echo->wait_until(Clock::now() + patience);
    ASSERT_TRUE(status) << "cat did not end";
    EXPECT_EQ(status->code, 0);
}

TEST(ProcSpawn, GroupsAndSessions) {
    for (ProcessGroup group : {ProcessGroup::inherit, ProcessGroup::new_group, ProcessGroup::new_session}) {
        Command command = program("sleep", {"300"});
        command.group = group;
        auto child = spawn(command);
        ASSERT_TRUE(child);
        const pid_t pid = child->pid();
        switch (group) {
            case ProcessGroup::inherit:
                EXPECT_EQ(::getpgid(pid), ::getpgrp());
                EXPECT_FALSE(child->signal_group(0)) << "our own group is not the child's to signal";
                break;
            case ProcessGroup::new_group:
                EXPECT_EQ(::getpgid(pid), pid);
                EXPECT_EQ(::getsid(pid), ::getsid(0));
                EXPECT_TRUE(child->signal_group(0));
                break;
            case ProcessGroup::new_session:
                EXPECT_EQ(::getsid(pid), pid);
                EXPECT_EQ(::getpgid(pid), pid);
                break;
        }
    }
}

TEST(ProcSpawn, ChildrenGetBackTheDescriptorLimitThisProcessRaised) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    if (!descriptor_limit_for_children() && before.rlim_cur == before.rlim_max) {
        // Nothing to raise otherwise: start from a lower soft limit.
        rlimit lower = before;
        lower.rlim_cur = std::min<rlim_t>(before.rlim_max / 2, 1024);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lower), 0);
    }
    rlimit start{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &start), 0);
    raise_descriptor_limit();
    ASSERT_TRUE(descriptor_limit_for_children());
    const rlim_t for_children = *descriptor_limit_for_children();
    ASSERT_LT(for_children, before.rlim_max) << "the first raise found nothing to raise";
    if (start.rlim_cur != before.rlim_max) {
        EXPECT_EQ(for_children, start.rlim_cur) << "the soft limit before the raise";
    }

    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, now.rlim_max);
    // Every way of starting a child: a plain spawn, and one in its own session
    // with a working folder and piped streams.
    Command in_session = shell("grep '^Max open files' /proc/self/limits");
    in_session.group = ProcessGroup::new_session;
    in_session.cwd = "/";
    for (const Command& command : {shell("grep '^Max open files' /proc/self/limits"), in_session}) {
        auto line = run_capture(command, patience);
        ASSERT_TRUE(line);
        std::istringstream fields(*line);
        std::string max, open, files, soft, hard;
        fields >> max >> open >> files >> soft >> hard;
        EXPECT_EQ(soft, std::to_string(for_children)) << *line;
        EXPECT_EQ(hard, std::to_string(now.rlim_max)) << *line;
    }
}

TEST(ProcSpawn, DroppingAnUnreapedChildKillsAndReapsIt) {
    pid_t pid = 0;
    {
        auto child = spawn(program("sleep", {"300"}));
        ASSERT_TRUE(child);
        pid = child->pid();
        Child moved = std::move(*child);  // the moved-from owner must not act
        ASSERT_TRUE(running(pid));
    }
    siginfo_t info{};
    EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT), -1);
    EXPECT_EQ(errno, ECHILD) << "still our child: not reaped";
    EXPECT_EQ(read_proc_stat(pid), std::nullopt);
}

TEST(ProcSpawn, ReapChildLeavesNoZombie) {
    auto child = spawn(shell("exit 0"));
    ASSERT_TRUE(child);
    const pid_t pid = child->pid();
    ASSERT_TRUE(reap_child(std::move(*child)));
    // Unreaped, it would stay a zombie in /proc for as long as we run.
    EXPECT_TRUE(eventually([&] { return !read_proc_stat(pid); }));
}

// ---------------------------------------------------------------------------
// Adopted orphans

// The test process as a child subreaper for one test, as the agent is: the
// orphans of what a test starts land here. Afterwards nothing lands here any
// more, and whatever did is killed and reaped.
class ProcAdopting : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(become_child_subreaper()); }
    void TearDown() override {
        ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
        for (const ProcessIdentity& id : adopted_children())
            if (auto handle = ProcessHandle::open_if_same(id)) handle->signal(SIGKILL);
        EXPECT_TRUE(eventually([] {
            reap_adopted_children();
            return adopted_children().empty();
        })) << "adopted processes left";
    }

    static bool landed_here(pid_t pid) {
        auto stat = read_proc_stat(pid);
        return stat && stat->ppid == ::getpid();
    }
    static std::set<pid_t> adopted_pids() {
        std::set<pid_t> pids;
        for (const ProcessIdentity& id : adopted_children()) pids.insert(id.pid);
        return pids;
    }
};

// A shell that starts `script`'s background jobs and prints their pids; the
// jobs become orphans when it has ended.
std::vector<pid_t> leave_behind(const std::string& script, size_t count, std::vector<std::string> extra = {}) {
    Command command = shell(script, std::move(extra));
    command.stdout_mode = Stdio::pipe;
    auto child = spawn(command);
    if (!child) throw std::runtime_error(child.error().message);
    UniqueFd out = child->take_stdout();
    std::vector<pid_t> pids = as_pids(read_lines(out.get(), count));
    child->wait();
    return pids;
}

TEST_F(ProcAdopting, EndedOrphansAreReapedButNeverAChildWithAnOwner) {
    TempDir dir;
    const std::vector<pid_t> orphan = leave_behind(
        "sh -c 'while [ ! -e \"$1\" ]; do sleep 0.02; done' waiter \"$1\" & echo $!", 1, {(dir / "stop").native()});
    ASSERT_EQ(orphan.size(), 1u);
    ASSERT_TRUE(eventually([&] { return landed_here(orphan[0]); }));
    EXPECT_EQ(adopted_pids(), std::set<pid_t>{orphan[0]});

    // A started child that has ended and waits for its owner.
    auto owned = spawn(shell("exit 3"));
    ASSERT_TRUE(owned);
    ASSERT_TRUE(eventually([&] { return owned->has_ended(); }));
    write_file(dir / "stop", "");
    ASSERT_TRUE(eventually([&] {
        auto stat = read_proc_stat(orphan[0]);
        return stat && stat->state == 'Z';
    }));
    EXPECT_TRUE(adopted_pids().contains(orphan[0])) << "an ended orphan stays until reaped";

    EXPECT_EQ(reap_adopted_children(), 1u);
    EXPECT_FALSE(read_proc_stat(orphan[0])) << "reaped: not even a zombie is left";
    EXPECT_EQ(owned->wait().code, 3) << "the owner still gets its child's status";
}

// Live processes below this one whose command line holds `text`.
std::vector<pid_t> running_below_with(const std::string& text) {
    std::vector<pid_t> found;
    for (const ProcessIdentity& id : descendant_processes(::getpid())) {
        auto stat = read_proc_stat(id.pid);
        if (!stat || stat->state == 'Z') continue;
        for (const std::string& arg : process_cmdline(id.pid))
            if (arg.find(text) != std::string::npos) found.push_back(id.pid);
    }
    return found;
}

TEST_F(ProcAdopting, EveryDescendantEndsButWhatWasOpenedForTheUser) {
    TempDir dir;
    // Orphans with an emptied environment, with their own, and one opened
    // for the user; each orphan's child too.
    const std::vector<pid_t> orphans = leave_behind(
        "env -i /bin/sh -c 'sleep 600 & exec sleep 601' & echo $!\n"
        "sh -c 'sleep 602 & exec sleep 603' & echo $!\n"
        "env VELMORA_SYNC_OPENED_FOR_USER=1 sh -c 'sleep 604 & exec sleep 605' & echo $!\n",
        3);
    ASSERT_EQ(orphans.size(), 3u);
    ASSERT_TRUE(
        eventually([&] { return landed_here(orphans[0]) && landed_here(orphans[1]) && landed_here(orphans[2]); }));
    ASSERT_TRUE(eventually([&] { return descendant_pids(orphans[2]).size() == 1; }));
    const pid_t opened_child = descendant_pids(orphans[2]).front();

    EXPECT_TRUE(end_every_descendant(Clock::now() + patience));
    EXPECT_EQ(adopted_pids(), std::set<pid_t>{orphans[2]}) << "ended and reaped, but for the opened one";
    EXPECT_TRUE(running(orphans[2]));
    EXPECT_TRUE(running(opened_child));
    for (const char* arg : {"600", "601", "602", "603"})
        EXPECT_EQ(running_below_with(arg), std::vector<pid_t>{}) << arg;
    // The opened one's child goes with it at the fixture's end.
    EXPECT_EQ(::kill(opened_child, SIGKILL), 0);
}

TEST_F(ProcAdopting, EveryDescendantEndsAlsoWhenItForksAndEndsInALoop) {
    TempDir dir;
    // Each generation starts the next and ends: an orphan for a moment, then
    // a zombie that has left a live successor.
    const fs::path walker = dir / "walker.sh";
    write_file(walker, "/bin/sh \"$0\" &\nexit 0\n");
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        auto starter = spawn(program("/bin/sh", {walker.native()}));
        ASSERT_TRUE(starter);
        starter->wait();
        ASSERT_TRUE(eventually([&] { return !running_below_with(walker.native()).empty(); }));
        EXPECT_TRUE(end_every_descendant(Clock::now() + patience));
        EXPECT_EQ(running_below_with(walker.native()), std::vector<pid_t>{});
        EXPECT_EQ(adopted_pids(), std::set<pid_t>{});
    }
}

TEST(ProcReaper, NeverTakesTheStatusOfAChildBeingStarted) {
    // Children that end at once, started and waited for while another
    // thread reaps orphans as fast as it can: a child caught between its
    // start and its record would lose its status to the reaper.
    std::atomic<bool> done{false};
    std::thread reaper([&] {
        while (!done.load()) reap_adopted_children();
    });
    int lost = 0;
    for (int i = 0; i < 100; ++i) {
        auto child = spawn(program("sh", {"-c", "exit 7"}));
        ASSERT_TRUE(child);
        if (child->wait().code != 7) ++lost;
    }
    done = true;
    reaper.join();
    EXPECT_EQ(lost, 0);
}

// ---------------------------------------------------------------------------
// run_capture

TEST(ProcCapture, OutputWhateverTheExitStatus) {
    // Standard error is not captured and standard input is empty, whatever
    // the command asked for.
    Command command = shell("echo out; echo err >&2; cat; exit 3");
    command.stdin_mode = Stdio::pipe;  // honoured, cat would wait for this pipe's end
    command.stderr_mode = Stdio::pipe;
    EXPECT_EQ(run_capture(command, patience), "out\n");
}

TEST(ProcCapture, OutputBeyondAPipeBufferArrivesWhole) {
    auto text = run_capture(shell("head -c 300000 /dev/zero | tr '\\0' x; echo end"), patience);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->size(), 300004u);
    EXPECT_EQ(text->find_first_not_of('x'), 300000u);
    EXPECT_TRUE(text->ends_with("end\n"));
}

TEST(ProcCapture, InvalidUtf8GivesTheEmptyText) { EXPECT_EQ(run_capture(shell("printf 'ok\\377'"), patience), ""); }

TEST(ProcCapture, NoneWhenItCannotStart) {
    EXPECT_EQ(run_capture(program("velmora-no-such-program"), patience), std::nullopt);
}

TEST(ProcCapture, KillsTheCommandAndItsGroupAtTheLimit) {
    TempDir dir;
    const fs::path pids = dir / "pids";
    const auto started = Clock::now();
    auto text =
        run_capture(shell("echo partial; echo $$ > \"$1\"; sleep 300 & echo $! >> \"$1\"; wait", {pids.native()}), 1s);
    EXPECT_EQ(text, std::nullopt) << "a command still running at the limit gives none";
    EXPECT_LT(Clock::now() - started, patience);
    std::istringstream in(read_file(pids));
    pid_t shell_pid = 0, sleep_pid = 0;
    ASSERT_TRUE(in >> shell_pid >> sleep_pid);
    EXPECT_FALSE(running(shell_pid));
    EXPECT_TRUE(eventually([&] { return !running(sleep_pid); }));
}

TEST(ProcCapture, ABackgroundJobHoldingTheOutputCannotBlock) {
    TempDir dir;
    const fs::path pid_file = dir / "pid";
    const auto started = Clock::now();
    // The command ends at once; the sleep it leaves keeps the pipe open.
    auto text = run_capture(shell("echo early; sleep 300 & echo $! > \"$1\"", {pid_file.native()}), 1s);
    EXPECT_EQ(text, "early\n");
    EXPECT_LT(Clock::now() - started, patience);
    pid_t sleep_pid = 0;
    ASSERT_TRUE(std::istringstream(read_file(pid_file)) >> sleep_pid);
    EXPECT_TRUE(eventually([&] { return !running(sleep_pid); }));
}

// ---------------------------------------------------------------------------
// login_shell_path

constexpr const char* fixed_folders =
    "/home/tester/.local/bin:/home/tester/.npm-global/bin:/home/tester/.bun/bin:/home/tester/.cargo/bin:"
    "/home/tester/.volta/bin:/usr/local/bin:/usr/bin:/bin";

TEST(ProcLoginShellPath, MergesLoginProcessAndFixedFolders) {
    TempDir dir;
    // A stand-in login shell: checks how it is called, prints noise as
    // start-up files do and runs the probe with a PATH of its own.
    auto fake_shell = [&](std::string_view name, std::string_view body) {
        const fs::path path = dir / name;
        write_file(path, "#!/bin/sh\n[ \"$1\" = -ilc ] && [ $# = 2 ] || exit 9\n" + std::string(body) + "\n",
                   fs::perms(0755));
        return path.native();
    };
    // This process's PATH, then the fixed folders it does not hold already.
    const std::string own =
        "/shared:/proc/a:/proc/a/:/home/tester/.cargo/bin:/usr/bin:"
        "/home/tester/.local/bin:/home/tester/.npm-global/bin:/home/tester/.bun/bin:/home/tester/.volta/bin:"
        "/usr/local/bin:/bin";
    struct Case {
        const char* name;
        std::string shell;
        std::string expected;
    };
    const Case cases[] = {
        {"noise around the markers",
         fake_shell("noisy",
                    "echo 'Welcome __VELMORA'; PATH='/login/a:/shared::/usr/bin:/login/a/'; eval \"$2\"; echo bye"),
         "/login/a:/shared:/usr/bin:/login/a/:/proc/a:/proc/a/:/home/tester/.cargo/bin:"
         "/home/tester/.local/bin:/home/tester/.npm-global/bin:/home/tester/.bun/bin:/home/tester/.volta/bin:"
         "/usr/local/bin:/bin"},
        {"no closing marker", fake_shell("open", "printf 'x__VELMORA_PATH__/login/only\\n'"), "/login/only\n:" + own},
        {"failing shell", fake_shell("failing", "echo '__VELMORA_PATH__/login/f__VELMORA_PATH__'; exit 1"),
         "/login/f:" + own},
        {"no marker", fake_shell("silent", "echo PATH=/login/x"), own},
        {"empty between the markers", fake_shell("empty", "PATH=; eval \"$2\""), own},
        {"missing shell", (dir / "no-such-shell").native(), own},
    };
    EnvGuard env;
    env.set("HOME", "/home/tester");
    env.set("PATH", "/shared:/proc/a::/proc/a/:/home/tester/.cargo/bin:/usr/bin:");
    for (const Case& c : cases) {
        env.set("SHELL", c.shell);
        EXPECT_EQ(login_shell_path(), c.expected) << c.name;
    }
}

TEST(ProcLoginShellPath, FixedFoldersWhenNothingElseIsKnown) {
    EnvGuard env;
    env.set("HOME", "/home/tester");
    env.unset("PATH");
    env.set("SHELL", "/nonexistent/shell");
    EXPECT_EQ(login_shell_path(), fixed_folders);
}

TEST(ProcLoginShellPath, BashLoginFilesWhenShellIsUnsetOrEmpty) {
    if (!fs::exists("/bin/bash")) GTEST_SKIP() << "no /bin/bash";
    TempDir home;
    write_file(home / ".bash_profile", "echo 'profile noise'\nPATH=\"/velmora/profile/bin:$PATH\"\n");
    EnvGuard env;
    env.set("HOME", home.path().native());
    for (bool unset : {true, false}) {
        if (unset)
            env.unset("SHELL");
        else
            env.set("SHELL", "");
        EXPECT_TRUE(login_shell_path().starts_with("/velmora/profile/bin:")) << "SHELL unset: " << unset;
    }
}

// ---------------------------------------------------------------------------
// xdg_open

TEST(ProcXdgOpen, StartsXdgOpenWithNullStreamsAndReapsIt) {
    TempDir dir;
    fs::create_directory(dir / "bin");
    write_file(dir / "bin" / "xdg-open",
               "#!/bin/sh\nstreams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
               "{ echo $$; printf '%s\\n' \"$@\" \"$streams\" \"opened $VELMORA_SYNC_OPENED_FOR_USER\"; } > "
               "\"$VELMORA_T_OUT.tmp\"\n"
               "mv \"$VELMORA_T_OUT.tmp\" \"$VELMORA_T_OUT\"\n",
               fs::perms(0755));
    EnvGuard env;
    env.set("VELMORA_T_OUT", (dir / "out").native());
    env.set("PATH",
            (dir / "bin").native() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));

    ASSERT_TRUE(xdg_open("https://example.invalid/a b?c=1"));
    ASSERT_TRUE(eventually([&] { return fs::exists(dir / "out"); }));
    std::istringstream lines(read_file(dir / "out"));
    pid_t pid = 0;
    lines >> pid;
    lines.ignore();
    std::vector<std::string> rest;
    for (std::string line; std::getline(lines, line);) rest.push_back(line);
    // Marked as opened for the user: the browser it starts outlives a quit.
    EXPECT_EQ(rest, (std::vector<std::string>{"https://example.invalid/a b?c=1", "/dev/null", "/dev/null", "/dev/null",
                                              "opened 1"}));
    EXPECT_TRUE(eventually([&] { return !read_proc_stat(pid); })) << "left as a zombie";
}

TEST(ProcXdgOpen, FalseWhenNotInstalled) {
    TempDir dir;
    EnvGuard env;
    env.set("PATH", dir.path().native());
    EXPECT_FALSE(xdg_open("https://example.invalid/"));
}

TEST(ProcRepeatGate, LetsAnAddressThroughOncePerSpacing) {
    using std::chrono::steady_clock;
    const steady_clock::time_point t0{};
    RepeatGate gate(500ms);
    struct Step {
        const char* key;
        std::chrono::milliseconds at;
        bool admitted;
    };
    const Step steps[] = {
        {"a", 0ms, true},    {"a", 0ms, false},  // the same moment
        {"b", 1ms, true},                        // another address has its own spacing
        {"a", 499ms, false},                     // just inside the spacing
        {"a", 500ms, true},                      // the spacing counts from the last let through, not the last tried
        {"a", 900ms, false}, {"b", 900ms, true}, {"a", 1000ms, true},
    };
    for (const Step& step : steps)
        EXPECT_EQ(gate.admit(step.key, t0 + step.at), step.admitted) << step.key << " at " << step.at.count();
    // An opening that failed is taken back: the next try goes through.
    gate.forget("a");
    EXPECT_TRUE(gate.admit("a", t0 + 1001ms));
}

TEST(ProcXdgOpen, ABurstOfTheSameAddressStartsOneHelper) {
    TempDir dir;
    fs::create_directory(dir / "bin");
    write_file(dir / "bin" / "xdg-open", "#!/bin/sh\necho \"$1\" >> \"$VELMORA_T_OUT\"\n", fs::perms(0755));
    EnvGuard env;
    env.set("VELMORA_T_OUT", (dir / "out").native());
    env.set("PATH",
            (dir / "bin").native() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));

    // Addresses of this test alone: the gate is the process's.
    const std::string burst = "https://example.invalid/burst";
    const std::string other = "https://example.invalid/other";
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i) EXPECT_TRUE(xdg_open(burst)) << i;  // a dropped repeat still counts as opened
    EXPECT_TRUE(xdg_open(other));
    const auto took = std::chrono::steady_clock::now() - start;
    // Each started helper appends its line and ends; wait until all are gone.
    ASSERT_TRUE(eventually([&] {
        for (pid_t pid : descendant_pids(::getpid()))
            for (const std::string& arg : process_cmdline(pid))
                if (arg == (dir / "bin" / "xdg-open").native()) return false;
        return true;
    }));
    std::istringstream lines(read_file(dir / "out"));
    int bursts = 0, others = 0;
    for (std::string line; std::getline(lines, line);) {
        bursts += line == burst;
        others += line == other;
    }
    EXPECT_EQ(others, 1);
    // Once, or once more per half second the loop itself took on a slow machine.
    EXPECT_GE(bursts, 1);
    EXPECT_LE(bursts, 1 + static_cast<int>(took / open_repeat_spacing)) << "in " << took.count() << " ns";
}

// ---------------------------------------------------------------------------
// terminate_tree and ProcessHandle

// A shell whose processes print their pids on its standard output.
Child start_tree(const std::string& script) {
    Command command = shell(script);
    command.stdin_mode = Stdio::null;
    command.stdout_mode = Stdio::pipe;
    command.group = ProcessGroup::new_group;
    auto child = spawn(command);
    if (!child) throw std::runtime_error(child.error().message);
    return std::move(*child);
}

TEST(ProcTerminate, KillsATreeThatIgnoresSigterm) {
    // The ignored SIGTERM is inherited by every process of the tree; the
    // grandchild leads a session of its own and is still found.
    Child root = start_tree(
        "trap '' TERM; sleep 300 & echo $!;"
        " sh -c 'setsid sleep 300 & echo $!; wait' & echo $!; wait");
    KillGroupAtEnd cleanup{root};
    UniqueFd out = root.take_stdout();
    const std::vector<pid_t> pids = as_pids(read_lines(out.get(), 3));
    ASSERT_EQ(pids.size(), 3u);
    for (pid_t pid : pids) ASSERT_TRUE(running(pid)) << pid;

    terminate_tree(root.pid(), 1s);

    auto status = root.wait_until(Clock::now() + patience);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);
    for (pid_t pid : pids) EXPECT_TRUE(eventually([&] { return !running(pid); })) << pid;
}

TEST(ProcTerminate, EndsAtSigtermWithoutWaitingOutTheGrace) {
    Child root = start_tree("(trap '' TERM; exec sleep 300) & echo $!; wait");
    KillGroupAtEnd cleanup{root};
    UniqueFd out = root.take_stdout();
    const std::vector<pid_t> pids = as_pids(read_lines(out.get(), 1));
    ASSERT_EQ(pids.size(), 1u);

    const auto started = Clock::now();
    auto handle = root.handle();
    ASSERT_TRUE(handle);
    terminate_tree(*handle, 120s);
    EXPECT_LT(Clock::now() - started, 60s) << "waited for the grace although the process had ended";

    auto status = root.wait_until(Clock::now() + patience);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGTERM) << "no SIGKILL for a process that ended";
    EXPECT_TRUE(eventually([&] { return !running(pids[0]); })) << "descendants get SIGKILL";
}

TEST(ProcTerminate, HandlesNeverReachAnotherProcess) {
    auto child = spawn(program("sleep", {"300"}));
    ASSERT_TRUE(child);
    const pid_t pid = child->pid();
    const auto stat = read_proc_stat(pid);
    ASSERT_TRUE(stat);

    // A start time that differs means the id now names another process.
    const ProcessIdentity other{pid, stat->start_time + 1};
    EXPECT_FALSE(ProcessHandle::open_if_same(other));
    EXPECT_FALSE(ProcessHandle::without_pidfd(other));

    // The start-time fallback signals and waits for the right process.
    const ProcessIdentity same{pid, stat->start_time};
    auto fallback = ProcessHandle::without_pidfd(same);
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->poll_fd(), -1);
    EXPECT_FALSE(fallback->wait_until(Clock::now() + 150ms));
    EXPECT_TRUE(fallback->signal(SIGTERM));
    EXPECT_TRUE(fallback->wait_until(Clock::now() + patience)) << "a zombie counts as ended";
    EXPECT_EQ(child->wait().signal, SIGTERM);

    // Once reaped, neither kind of handle can be had or used.
    EXPECT_FALSE(fallback->signal(SIGKILL));
    EXPECT_FALSE(ProcessHandle::open_if_same(same));
    EXPECT_FALSE(ProcessHandle::open(pid));
    const auto started = Clock::now();
    terminate_tree(pid, 120s);
    EXPECT_LT(Clock::now() - started, 60s) << "waited for a process that is gone";
}

TEST(ProcTerminate, ChildrenStartedWhileTheRootHandlesSigtermAreKilled) {
    // The root goes on after SIGTERM, but first starts one more child. (Its
    // wait returns at once for the trapped signal, so the trap runs early in
    // the grace, not when a sleep happens to end.)
    Child root = start_tree("trap 'sleep 300 & echo $!' TERM; sleep 300 & echo ready; while :; do wait; done");
    KillGroupAtEnd cleanup{root};
    UniqueFd out = root.take_stdout();
    ASSERT_EQ(read_lines(out.get(), 1), std::vector<std::string>{"ready"});

    auto handle = root.handle();
    ASSERT_TRUE(handle);
    terminate_tree(*handle, 2s);

    const std::vector<pid_t> late = as_pids(read_lines(out.get(), 1));
    ASSERT_EQ(late.size(), 1u) << "the root never handled SIGTERM";
    EXPECT_TRUE(eventually([&] { return !running(late[0]); })) << "started during the grace, left running";
    auto status = root.wait_until(Clock::now() + patience);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);
}

TEST_F(ProcAdopting, OrphansOfTheTreeThatLandHereAreStoppedAndReaped) {
    // Unrelated orphans land here too (a browser that xdg-open left behind):
    // one of those, without the tree's mark, must outlive the stop.
    const std::vector<pid_t> foreign = leave_behind("sleep 300 & echo $!", 1);
    ASSERT_EQ(foreign.size(), 1u);

    // The tree, marked in its environment: a daemon started through a
    // short-lived child in a session of its own, and a child that the root
    // starts at SIGTERM just before it exits.
    const std::string mark = "VELMORA_TEST_TREE=" + std::to_string(::getpid());
    Command command = shell(
        "sh -c 'setsid sleep 300 & echo $!'; trap 'sleep 300 & echo $!; exit 0' TERM; echo ready;"
        " while :; do sleep 0.05; done");
    command.env = environment_without({});
    command.env->push_back(mark);
    command.stdout_mode = Stdio::pipe;
    command.group = ProcessGroup::new_group;
    auto root = spawn(command);
    ASSERT_TRUE(root);
    KillGroupAtEnd cleanup{*root};
    UniqueFd out = root->take_stdout();
    const std::vector<std::string> started = read_lines(out.get(), 2);
    ASSERT_EQ(started.size(), 2u);
    ASSERT_EQ(started[1], "ready");
    const pid_t daemon = static_cast<pid_t>(std::stol(started[0]));
    ASSERT_TRUE(eventually([&] { return landed_here(daemon) && running(daemon); }));
    ASSERT_TRUE(eventually([&] { return landed_here(foreign[0]); }));

    auto handle = root->handle();
    ASSERT_TRUE(handle);
    terminate_tree(*handle, patience, [&](pid_t pid) { return environment_has(pid, {mark}); });

    const std::vector<pid_t> late = as_pids(read_lines(out.get(), 1));
    ASSERT_EQ(late.size(), 1u) << "the root never handled SIGTERM";
    auto status = root->wait_until(Clock::now() + patience);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0) << "the root ended at SIGTERM by itself";
    // The daemon and the late child were killed and reaped here; the
    // unrelated orphan was left alone: it ends by our SIGTERM, not by a
    // signal sent before (which would have decided its end at once).
    EXPECT_EQ(adopted_pids(), std::set<pid_t>{foreign[0]});
    ASSERT_EQ(::kill(foreign[0], SIGTERM), 0);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(foreign[0]), &info, WEXITED), 0);
    EXPECT_EQ(info.si_code, CLD_KILLED);
    EXPECT_EQ(info.si_status, SIGTERM) << "the unrelated orphan was killed with the tree";
}

TEST(ProcTerminate, ARootThatHasEndedIsNeverListedFrom) {
    // The root ends and is reaped before the stop begins, and its id goes
    // to another process with a child of its own: neither may be touched.
    if (::geteuid() != 0) GTEST_SKIP() << "choosing the id of the next process needs root";
    auto first = spawn(program("true"));
    ASSERT_TRUE(first);
    const pid_t pid = first->pid();
    auto root = first->handle();
    ASSERT_TRUE(root);
    first->wait();

    std::optional<Child> other;
    for (int attempt = 0; attempt < 100 && !other; ++attempt) {
        std::ofstream last_pid("/proc/sys/kernel/ns_last_pid");
        last_pid << pid - 1;
        last_pid.close();
        if (!last_pid) GTEST_SKIP() << "ns_last_pid cannot be written here";
        Child candidate = start_tree("sleep 300 & echo $!; wait $!; echo $?");
        if (candidate.pid() == pid)
            other = std::move(candidate);
        else
            candidate.signal_group(SIGKILL);  // another process took the id first
    }
    if (!other) GTEST_SKIP() << "the id was taken by other processes every time";
    KillGroupAtEnd cleanup{*other};
    UniqueFd out = other->take_stdout();
    const std::vector<pid_t> grandchild = as_pids(read_lines(out.get(), 1));
    ASSERT_EQ(grandchild.size(), 1u);

    terminate_tree(*root, 1s);

    // How the grandchild ends tells whether it was hit: a signal sent to it
    // decides its end at once, so our SIGTERM only ends it if nothing did before.
    ASSERT_EQ(::kill(grandchild[0], SIGTERM), 0);
    EXPECT_EQ(read_lines(out.get(), 1), std::vector<std::string>{std::to_string(128 + SIGTERM)})
        << "a child of the process that reused the id was signalled";
    auto status = other->wait_until(Clock::now() + patience);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0) << "the process that reused the id was signalled";
}

}  // namespace
}  // namespace velmora::procs_test
