// Scaffold until the actions land: clicks do nothing.
#include "gui/window/actions.h"

namespace velmora {

void run_action(WindowApp&, std::string_view) {}
void send_command(WindowApp&, std::string_view) {}
void send_request(WindowApp&, const Json&) {}

}  // namespace velmora
