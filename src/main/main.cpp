// Entry of the one executable: parse, resolve the base folder, dispatch to the
// agent, a window, or a short command.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "build_config.h"
#include "gui/window/window_main.h"
#include "home/paths.h"
#include "main/app.h"
#include "main/cli.h"
#include "main/commands.h"
#include "main/desktop.h"
#include "net/verify.h"
#include "util/process_exit.h"
#include "util/std_output.h"

namespace {

// Written unchanged to stdout by the help command.
constexpr std::string_view help_text =
    "Velmora Sync connects the agents on this computer, such as Claude Code or Codex, to your\n"
    "Velmora boards. They run here, on your own sign-in, and only you can send them work.\n"
    "\n"
    "Usage: velmora-sync [command] [--base-dir <dir>]\n"
    "\n"
    "Commands\n"
    "  (none)             Start Velmora Sync, or show the running one.\n"
    "  status             Show whether this computer is connected.\n"
    "  connect            Connect this computer (prints the approval link).\n"
    "  disconnect         Disconnect this computer from your Velmora account.\n"
    "  check-for-updates  Check for a newer Velmora Sync now.\n"
    "  quit               Stop Velmora Sync.\n"
    "  enable-service     Start Velmora Sync when you log in (a systemd user unit).\n"
    "  disable-service    Stop starting it when you log in.\n"
    "  verify <kind> <file or URL>\n"
    "                     Check a release manifest's signature (kind: sync, linux, mac, windows).\n"
    "  version            Show the version.\n";

// Resolves the base folder once for every command, then branches on the command word. Both run
// branches end in leave_process with no return after them, so the code relies on leave_process
// ending the process. Every other branch returns an exit code to main.
int dispatch(const velmora::CommandLine& line, std::span<const std::string> args) {
    using namespace velmora;
    const BaseDir base = resolve_base_dir(line.base_dir);
    // A missing command counts as "run", so the matches below always compare against a word.
    const std::string command = line.command.value_or("run");
    if (!line.command || command == "run") {
        if (!line.window) {
            leave_process(run_app(base, line.autostart, line.after_update, args));
        }
        // An unknown --window word is a usage error, reported together with the accepted words.
        const auto kind = window_kind_from_word(*line.window);
        if (!kind) {
            write_stderr(fmt::format("Unknown window {}: setup, panel or home.\n", *line.window));
            return exit_usage;
        }
        // The window's poller and theme threads may still run: end at once,
        // without tearing down what they use.
        leave_process(run_window(*kind, line.at, base));
    }
    if (command == "help") {
        write_stdout(help_text);
        return exit_ok;
    }
    if (command == "version") {
        write_stdout(fmt::format("Velmora Sync for Linux {} ({})\n", build::version, build::build_number));
        return exit_ok;
    }
    if (command == "status") return run_status_command(base);
    // These four go to the running agent, and the command word itself is what run_agent_command
    // receives.
    if (command == "show" || command == "quit" || command == "disconnect" || command == "check-for-updates")
        return run_agent_command(base, command);
    if (command == "connect") return run_connect_command(base);
    if (command == "enable-service") return set_service(base, true);
    if (command == "disable-service") return set_service(base, false);
    // verify gets only the arguments the parser left over: the kind and the file or URL.
    if (command == "verify") return verify_command(line.rest);
    // Any word not matched above is a usage error.
    write_stderr(fmt::format("Unknown command {}. Run velmora-sync --help.\n", command));
    return exit_usage;
}

}  // namespace

int main(int argc, char** argv) {
    // Runs before anything below writes to stdout or stderr.
    velmora::open_closed_standard_streams();
    // A vanished reader (a closed pipe or socket) must give an error, never end us.
    std::signal(SIGPIPE, SIG_IGN);
    // Drops argv[0], the program name. When argc is 0, both bounds are argv and args is empty.
    // Example: {"velmora-sync", "status"} gives {"status"}.
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto parsed = velmora::parse_command_line(args);
    // A parse failure prints its message and exits with the usage code before any base folder is
    // resolved.
    if (auto* error = std::get_if<velmora::UsageError>(&parsed)) {
        velmora::write_stderr(error->message + "\n");
        return velmora::exit_usage;
    }
    // The full argument list also goes to dispatch, which hands it to run_app.
    return dispatch(std::get<velmora::CommandLine>(parsed), args);
}
