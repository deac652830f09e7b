/*
 * Implements the command-line roles that reach the running agent over its control socket for a
 * base folder. A failed connection means the agent is not running and gives exit_not_running. A
 * connection whose exchange then fails is reported as not answering and gives exit_failed. Status
 * and connect read the agent's View through request_state and render it with status_text. The
 * other agent commands only learn whether the command was accepted.
 */
#include "main/commands.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "ipc/control_client.h"
#include "ipc/socket_path.h"
#include "util/file_io.h"

namespace velmora {

namespace {

std::string_view phase_label(Phase phase) {
    switch (phase) {
        case Phase::SettingUp:
            return "Setting up\u2026";
        case Phase::Approving:
            return "Waiting for you to approve this computer";
        case Phase::Connecting:
            return "Connecting\u2026";
        case Phase::Connected:
            return "Connected";
        case Phase::Reconnecting:
            return "Reconnecting\u2026";
        case Phase::NotConnected:
            return "Not connected";
        case Phase::Disconnecting:
            return "Disconnecting\u2026";
        case Phase::Stopped:
            return "Stopped";
    }
    // Reached only for a Phase value outside the listed cases, giving an empty label.
    return "";
}

// The agent took the connection, so it runs, but the exchange failed: saying
// it is not running would send the user to start a second copy.
std::string not_answering(const BaseDir& base, const Error& error) {
    return fmt::format("Velmora Sync is running for {} but does not answer ({}).\n", path_text(base.path),
                       error.message);
}

}  // namespace

// The percent appears only inside the detail's parentheses. Example: phase Connecting, detail
// "Syncing", percent 40 gives "Velmora Sync: Connecting… (Syncing 40%)". A percent without a
// detail is not shown.
std::string status_text(const View& view) {
    std::string text = "Velmora Sync: ";
    text += phase_label(view.phase);
    if (view.detail) {
        text += " (" + *view.detail;
        if (view.percent) text += fmt::format(" {}%", *view.percent);
        text += ")";
    }
    if (view.phase == Phase::Approving) {
        const std::string link =
            view.approval_url ? *view.approval_url : fmt::format("http://127.0.0.1:{}", approval_port);
        text += fmt::format("\nTo connect {}, open this link in a browser, sign in and press Connect:\n\n  {}\n",
                            view.computer, link);
    }
    return text;
}

int run_status_command(const BaseDir& base) {
    const std::string not_running = fmt::format("Velmora Sync is not running for {}.\n", path_text(base.path));
    auto client = connect_control_socket(control_socket_path(base));
    if (!client) {
        write_stdout(not_running);
        return exit_not_running;
    }
    auto state = request_state(**client, 0);
    // The connection is released as soon as the state has been read, before the output is built.
    client->reset();
    if (!state) {
        write_stderr(not_answering(base, state.error()));
        return exit_failed;
    }
    const View& view = state->view;
    std::string agents;
    for (const Agent& agent : view.agents) {
        if (!agents.empty()) agents += ", ";
        agents += agent.name;
        if (agent.working) agents += " (working)";
    }
    // When no agents are listed, "none" is printed instead of an empty line.
    if (agents.empty()) agents = "none";
    std::string out = status_text(view) + "\n";
    out += "This computer: " + view.computer + "\n";
    out += "Agents found: " + agents + "\n";
    out += "Version " + view.version;
    if (view.update_version) out += " (version " + *view.update_version + " is available)";
    out += "\n";
    out += "Log: " + view.log_path + "\n";
    write_stdout(out);
    return exit_ok;
}

int run_agent_command(const BaseDir& base, std::string_view command) {
    auto client = connect_control_socket(control_socket_path(base));
    if (!client) {
        write_stderr(fmt::format("Velmora Sync is not running for {}.\n", path_text(base.path)));
        return exit_not_running;
    }
    // The result has two failure forms. An error means the exchange itself failed, and only that
    // case prints a message. A false value means the agent declined the command. Both give
    // exit_failed.
    const auto accepted = command_accepted(**client, command);
    if (!accepted) {
        write_stderr(not_answering(base, accepted.error()));
        return exit_failed;
    }
    return *accepted ? exit_ok : exit_failed;
}

int run_connect_command(const BaseDir& base) {
    auto client = connect_control_socket(control_socket_path(base));
    if (!client) {
        write_stderr(
            "Velmora Sync is not running. Start it with `velmora-sync`; in a terminal it prints the approval "
            "link.\n");
        return exit_not_running;
    }
    const auto accepted = command_accepted(**client, "connect");
    if (!accepted) write_stderr(not_answering(base, accepted.error()));
    if (!accepted || !*accepted) return exit_failed;
    // Each request passes back the serial of the last state received. The loop makes at most 120
    // requests and stops at the first failed one.
    std::uint64_t after = 0;
    for (int i = 0; i < 120; ++i) {
        auto state = request_state(**client, after);
        if (!state) break;
        after = state->serial;
        // Approving prints the approval text, including the link; Connected prints a short
        // confirmation. Either ends the wait.
        if (state->view.phase == Phase::Approving) {
            write_stdout(status_text(state->view) + "\n");
            break;
        }
        if (state->view.phase == Phase::Connected) {
            write_stdout("This computer is connected.\n");
            break;
        }
    }
    // Once the agent has accepted connect, the exit code is exit_ok even if the wait ended without
    // reaching either phase.
    return exit_ok;
}

}  // namespace velmora
