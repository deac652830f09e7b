#include "gui/window/window_main.h"

#include "util/std_output.h"

namespace velmora {

// Placeholder until the window process lands: reports that no window opened.
int run_window(WindowKind kind, std::optional<std::pair<int, int>>, const BaseDir&) {
    write_stderr("Windows are not part of this build yet (" + std::string(window_word(kind)) + ").\n");
    return exit_failed;
}

}  // namespace velmora
