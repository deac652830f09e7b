// Every Node.js process the engine starts: the supervised sync application
// (with its line readers and exit watcher) and short commands run to their
// end under a time limit (npm, --disconnect, --uninstall). Engine thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/publish.h"
#include "procs/proc_info.h"
#include "procs/process_handle.h"
#include "procs/spawn.h"
#include "status/records.h"

namespace velmora {

struct EngineState;
class SharedStatus;

struct NodeOutput {
    int code = -1;       // exit code; -1 for a signal, the time limit, a quit or a failed poll
    std::string output;  // every line of stdout and stderr + "\n", while under 200000 bytes
};

inline constexpr size_t node_output_cap = 200000;

// The pinned Node.js with `args`, in `cwd` (else the base folder), with the
// sync application's environment. Not started.
Command node_command(const EngineState& state, std::vector<std::string> args,
                     const std::optional<std::filesystem::path>& cwd, bool node_bin_first);

void start_app(EngineState& state);
void restart_app(EngineState& state, bool open_browser);
void stop_app(EngineState& state);

// Who stops the sync application: `child_pid` of SharedStatus names it while
// it runs, and whoever swaps a non-zero pid out of it (the engine, or the quit
// path, which sets `quitting` first and then swaps) stops it, so exactly one
// thread does. Any thread.
//
// Publishes a started child; true when a quit had begun by then, and so the
// engine must try to take the stop itself: the quit path may have swapped
// before the pid was there.
bool publish_child_pid(SharedStatus& shared, const ProcessIdentity& child);
// Takes the stop of the published child; true when this caller got it.
bool take_child_stop(SharedStatus& shared);

// The environment entries every Node.js process of the base folder starts with
// (node_command sets them); processes that inherited them are taken for part
// of the sync application's tree.
std::vector<std::string> node_tree_marker(const std::filesystem::path& base);
// Stops the sync application's tree (10 s grace), with the orphans of it that
// landed on this process; with no root (it has gone), only those orphans.
// Blocks up to the grace plus about a second; any thread.
void terminate_app_tree(const std::optional<ProcessHandle>& root, const std::filesystem::path& base);

// Runs Node.js to its end; stopped as a tree at `limit_secs` or on quit.
[[nodiscard]] SetupResult<NodeOutput> run_node(EngineState& state, std::vector<std::string> args,
                                               const std::optional<std::filesystem::path>& cwd,
                                               std::uint64_t limit_secs, bool node_bin_first);

}  // namespace velmora
