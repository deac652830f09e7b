/*
 * Tests the command-line parser and the status texts. parse_command_line returns either a
 * CommandLine or a UsageError. error_of turns that into the message, or "<parsed>" on success.
 * parsed records a failure and falls back to an empty CommandLine, so later checks still run.
 */
#include <gtest/gtest.h>

#include "main/cli.h"
#include "main/commands.h"

namespace velmora::cli_test {
namespace {

std::variant<CommandLine, UsageError> parse(std::vector<std::string> words) { return parse_command_line(words); }

std::string error_of(std::vector<std::string> words) {
    auto result = parse(std::move(words));
    auto* error = std::get_if<UsageError>(&result);
    return error ? error->message : "<parsed>";
}

CommandLine parsed(std::vector<std::string> words) {
    auto result = parse(std::move(words));
    EXPECT_TRUE(std::holds_alternative<CommandLine>(result));
    return std::holds_alternative<CommandLine>(result) ? std::get<CommandLine>(result) : CommandLine{};
}

TEST(CommandLineParse, UsageErrors) {
    // --at needs two comma-separated ints. An empty half, letters, a third part, a value one past
    // INT32_MAX, a doubled sign or a space inside a number each give "bad --at". A missing value
    // or one without a comma gives the "needs" message instead.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--base-dir"}, "--base-dir needs a folder"},
        {{"status", "--window"}, "--window needs setup, panel or home"},
        {{"--at"}, "--at needs x,y"},
        {{"--at", "10"}, "--at needs x,y"},
        {{"--at", "10,"}, "bad --at"},
        {{"--at", "a,1"}, "bad --at"},
        {{"--at", "1,2,3"}, "bad --at"},
        {{"--at", "2147483648,0"}, "bad --at"},
        {{"--at", "+-1,0"}, "bad --at"},
        {{"--at", "1 2,0"}, "bad --at"},
        {{"-x"}, "Unknown option -x. Run velmora-sync --help."},
        {{"-"}, "Unknown option -. Run velmora-sync --help."},
        {{"status", "--base-dir=/x"}, "Unknown option --base-dir=/x. Run velmora-sync --help."},
        {{"--help", "--bogus"}, "Unknown option --bogus. Run velmora-sync --help."},
        // An option error is reported before an unknown command would be.
        {{"nonsense", "--bogus"}, "Unknown option --bogus. Run velmora-sync --help."},
        // Invalid UTF-8 is refused with replacement characters.
        {{"st\xffus"}, "Unknown command st\uFFFDus. Run velmora-sync --help."},
        {{"--b\xff"}, "Unknown option --b\uFFFD. Run velmora-sync --help."},
        {{"--base-dir", "/tmp/\xff"}, "Unknown command /tmp/\uFFFD. Run velmora-sync --help."},
    };
    // The word count labels each failing case in the output.
    for (const auto& [words, message] : cases) EXPECT_EQ(error_of(words), message) << words.size();
}

TEST(CommandLineParse, HelpAndVersionTakeTheCommandSlot) {
    // Help or version replaces the command word wherever either appears, and between the two the
    // later flag wins: -v then -h is help, while -h then -v is version.
    EXPECT_EQ(parsed({"status", "--help"}).command, "help");
    EXPECT_EQ(parsed({"--help", "status"}).command, "help");
    EXPECT_EQ(parsed({"-v", "-h"}).command, "help");
    EXPECT_EQ(parsed({"-h", "-v"}).command, "version");
    // The dropped command word does not move to rest.
    EXPECT_TRUE(parsed({"verify", "-h"}).rest.empty());
}

TEST(CommandLineParse, OptionsAnywhere) {
    // An option takes the next word even when it looks like an option, so --base-dir takes
    // --window. The first free word becomes the command, later free words go to rest in order, and
    // flags may come between them.
    const CommandLine a = parsed({"--base-dir", "--window", "verify", "sync", "--autostart", "f", "x"});
    EXPECT_EQ(a.base_dir, "--window");
    EXPECT_EQ(a.command, "verify");
    EXPECT_EQ(a.rest, (std::vector<std::string>{"sync", "f", "x"}));
    EXPECT_TRUE(a.autostart);

    // Repeated options keep their last value. Spaces around --at numbers are trimmed and a plus
    // sign is accepted, so "+5,-7" wins. --base-dir "" is overridden by "-d", and with no free
    // word there is no command.
    const CommandLine b = parsed({"--at", " 10 , 20 ", "--at", "+5,-7", "--window", "home", "--window", "panel",
                                  "--after-update", "--base-dir", "", "--base-dir", "-d"});
    EXPECT_EQ(b.at, (std::pair{5, -7}));
    EXPECT_EQ(b.window, "panel");
    EXPECT_EQ(b.base_dir, "-d");
    EXPECT_TRUE(b.after_update);
    EXPECT_FALSE(b.command.has_value());

    // The full int range is accepted at both ends.
    EXPECT_EQ(parsed({"--at", "-2147483648,2147483647"}).at, (std::pair<int, int>{INT32_MIN, INT32_MAX}));
    // An empty word still counts as the command.
    EXPECT_EQ(parsed({""}).command, "");
    EXPECT_EQ(parsed({"run", "--autostart"}).command, "run");
}

View view_with(Phase phase) {
    View v;
    v.phase = phase;
    v.computer = "desk";
    return v;
}

TEST(StatusText, LabelsDetailAndApprovalParagraph) {
    EXPECT_EQ(status_text(view_with(Phase::SettingUp)), "Velmora Sync: Setting up\u2026");
    EXPECT_EQ(status_text(view_with(Phase::NotConnected)), "Velmora Sync: Not connected");
    View v = view_with(Phase::SettingUp);
    v.detail = "Downloading Node.js";
    v.percent = 0;
    // A percent is shown whenever it is present, even at 0. Only an absent percent is left out.
    EXPECT_EQ(status_text(v), "Velmora Sync: Setting up\u2026 (Downloading Node.js 0%)");
    v.percent.reset();
    EXPECT_EQ(status_text(v), "Velmora Sync: Setting up\u2026 (Downloading Node.js)");

    View a = view_with(Phase::Approving);
    // Without approval_url, the paragraph shows the local address by itself. With one, that full
    // link is shown instead.
    EXPECT_EQ(status_text(a),
              "Velmora Sync: Waiting for you to approve this computer\n"
              "To connect desk, open this link in a browser, sign in and press Connect:\n\n"
              "  http://127.0.0.1:34338\n");
    a.approval_url = "http://127.0.0.1:34338/approve?c=1";
    EXPECT_NE(status_text(a).find("  http://127.0.0.1:34338/approve?c=1\n"), std::string::npos);
}

TEST(StatusText, JoinAgentNames) {
    auto agents = [](std::vector<std::string> names) {
        std::vector<Agent> out;
        for (auto& n : names) out.push_back(Agent{"id", n, false});
        return out;
    };
    EXPECT_EQ(join_agent_names(agents({})), "");
    EXPECT_EQ(join_agent_names(agents({"A"})), "A");
    // Two names are joined by "and". Longer lists use commas, with "and" before the last name.
    EXPECT_EQ(join_agent_names(agents({"A", "B"})), "A and B");
    EXPECT_EQ(join_agent_names(agents({"A", "B", "C"})), "A, B and C");
}

}  // namespace
}  // namespace velmora::cli_test
