#include "gui/window/window_main.h"

#include "util/std_output.h"

namespace velmora {

std::optional<WindowKind> window_kind_from_word(std::string_view word) {
    if (word == "setup") return WindowKind::Setup;
    if (word == "panel") return WindowKind::Panel;
    if (word == "home") return WindowKind::Home;
    return std::nullopt;
}

std::string_view window_word(WindowKind kind) {
    switch (kind) {
        case WindowKind::Setup: return "setup";
        case WindowKind::Panel: return "panel";
        case WindowKind::Home: return "home";
    }
    return "home";
}

// Placeholder until the window process lands: reports that no window opened.
int run_window(WindowKind kind, std::optional<std::pair<int, int>>, const BaseDir&) {
    constexpr const char* words[] = {"setup", "panel", "home"};
    write_stderr(std::string("Windows are not part of this build yet (") + words[static_cast<int>(kind)] + ").\n");
    return exit_failed;
}

}  // namespace velmora
