#include "engine/agent_scan.h"

#include <algorithm>

#include "engine/engine.h"
#include "procs/proc_info.h"
#include "procs/search_path.h"

namespace velmora {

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

    if (state.child) {
        const std::vector<pid_t> descendant_list = descendant_pids(state.child->pid);
        std::vector<std::string> names;
        for (pid_t pid : descendant_list)
            for (auto& name : cmdline_names(pid)) names.push_back(std::move(name));
        for (Agent& agent : agents) {
            const auto& kind = *std::find_if(agent_table.begin(), agent_table.end(),
                                             [&](const AgentKind& k) { return k.id == agent.id; });
            agent.working = std::find(names.begin(), names.end(), kind.executable) != names.end();
        }
        std::map<std::int32_t, std::string> descendants;
        for (pid_t pid : descendant_list)
            if (auto exe = process_exe(pid)) descendants.emplace(pid, exe->native());
        state.child->descendants = std::move(descendants);
    }
    state.shared->publish([&](View& v) { v.agents = std::move(agents); });
}

bool agent_busy(const std::optional<AppChild>& child) {
    if (!child) return false;
    for (pid_t pid : descendant_pids(child->pid)) {
        const auto names = cmdline_names(pid);
        if (std::find(names.begin(), names.end(), "cloudflared") == names.end()) return true;
    }
    return false;
}

}  // namespace velmora
