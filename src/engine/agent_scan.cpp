#include "engine/agent_scan.h"

#include <algorithm>

#include "engine/engine.h"
#include "procs/proc_info.h"
#include "procs/search_path.h"
#include "status/agent_kinds.h"

namespace velmora {

namespace {

// The processes under the sync application, or none when it has ended: its id
// may then name another process, whose descendants are not the application's.
std::optional<std::vector<ProcessIdentity>> descendants_of(const AppChild& child) {
    std::vector<ProcessIdentity> found = descendant_processes(child.pid);
    // Tested after the listing: a child still running then held its id throughout.
    bool running = true;
    if (child.handle) {
        running = !child.handle->has_ended();
    } else if (child.start_time != 0) {
        auto stat = read_proc_stat(child.pid);
        running = stat && stat->start_time == child.start_time && stat->state != 'Z';
    }
    if (!running) return std::nullopt;
    return found;
}

}  // namespace

std::vector<Agent> find_agents_on_path(std::string_view path_text) {
    std::vector<Agent> found;
    for (const AgentKind& kind : agent_table)
        if (find_in_path(path_text, kind.executable))
            found.push_back(Agent{std::string(kind.id), std::string(kind.name), false});
    return found;
}

void scan_agents(EngineState& state) {
    state.agents_at = state.clock.mono() + std::chrono::seconds(5);
    if (!state.login_path) state.login_path = login_shell_path();
    std::vector<Agent> agents = find_agents_on_path(*state.login_path);

    // A child that has ended keeps the descendants recorded while it ran,
    // for its exit to end.
    if (auto listed = state.child ? descendants_of(*state.child) : std::nullopt) {
        const std::vector<ProcessIdentity>& descendant_list = *listed;
        std::vector<std::string> names;
        for (const ProcessIdentity& id : descendant_list)
            for (auto& name : cmdline_names(id.pid)) names.push_back(std::move(name));
        for (Agent& agent : agents) {
            const auto& kind = *std::find_if(agent_table.begin(), agent_table.end(),
                                             [&](const AgentKind& k) { return k.id == agent.id; });
            agent.working = std::find(names.begin(), names.end(), kind.executable) != names.end();
        }
        std::map<std::int32_t, SeenDescendant> descendants;
        for (const ProcessIdentity& id : descendant_list)
            if (auto exe = process_exe(id.pid))
                descendants.emplace(id.pid, SeenDescendant{id.start_time, exe->native()});
        state.child->descendants = std::move(descendants);
    }
    state.shared->publish([&](View& v) { v.agents = std::move(agents); });
}

bool agent_busy(const std::optional<AppChild>& child) {
    if (!child) return false;
    for (const ProcessIdentity& id : descendants_of(*child).value_or(std::vector<ProcessIdentity>{})) {
        const auto names = cmdline_names(id.pid);
        if (std::find(names.begin(), names.end(), "cloudflared") == names.end()) return true;
    }
    return false;
}

}  // namespace velmora
