// The short-lived command-line roles that talk to the running agent, and the
// status texts they print.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "home/paths.h"
#include "status/records.h"
#include "util/std_output.h"

namespace velmora {

std::string status_text(const View& view);

int run_status_command(const BaseDir& base);
// show, quit, disconnect, check-for-updates.
int run_agent_command(const BaseDir& base, std::string_view command);
int run_connect_command(const BaseDir& base);

}  // namespace velmora
