// Every Node.js process the engine starts: the supervised sync application
// (with its line readers and exit watcher) and short commands run to their
// end under a time limit (npm, --disconnect, --uninstall). Engine thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "procs/spawn.h"
#include "status/records.h"
#include "engine/publish.h"

namespace velmora {

struct EngineState;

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

// Runs Node.js to its end; stopped as a tree at `limit_secs` or on quit.
SetupResult<NodeOutput> run_node(EngineState& state, std::vector<std::string> args,
                                        const std::optional<std::filesystem::path>& cwd,
                                        std::uint64_t limit_secs, bool node_bin_first);

}  // namespace velmora
