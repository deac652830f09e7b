// Steady-clock deadlines turned into the time-outs that system calls take.
#pragma once

#include <chrono>

namespace velmora {

// Milliseconds for poll() until `deadline`: 0 once it has passed, rounded up
// so that a wake never comes before it, and at most an hour, so the value
// always fits an int (the caller's loop then waits again).
int poll_timeout(std::chrono::steady_clock::time_point deadline);

}  // namespace velmora
