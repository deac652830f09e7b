// The coding agents this program knows, in the order it lists them: how the
// scan finds each one and which built-in picture the windows show for it.
// An agent is added here and nowhere else.
#pragma once

#include <array>
#include <string_view>

namespace velmora {

struct AgentKind {
    std::string_view id;
    std::string_view name;
    std::string_view executable;  // the command looked for on PATH and under the sync application
    std::string_view icon;        // the embedded image's name; empty: a badge with the name's first letter
    bool icon_tinted = false;     // only the image's shape counts: whitened at load, drawn in the text colour
};

inline constexpr std::array<AgentKind, 5> agent_table{{
    {"claude", "Claude", "claude", "claude", false},
    {"codex", "Codex", "codex", "codex", true},
    {"cursor", "Cursor", "cursor-agent", "cursor", true},
    {"grok", "Grok", "grok", "grok", true},
    {"opencode", "OpenCode", "opencode", "", false},
}};

}  // namespace velmora
