// Waits that the end-to-end tests of a dev build may shorten, so that fifty
// restarts or a stop grace do not cost the test suite minutes of waiting.
#pragma once

#include <chrono>

namespace velmora {

// `value`, unless this is a dev build and the environment variable `name`
// holds a whole number of milliseconds from 1 up to `value`: then that. A
// release build never reads the variable. Any thread.
std::chrono::milliseconds dev_shortened(std::chrono::milliseconds value, const char* name);

// The engine's wait for its next pass while the sync application runs.
inline std::chrono::milliseconds child_poll_wait() {
    return dev_shortened(std::chrono::seconds(2), "VELMORA_SYNC_DEV_CHILD_POLL_MS");
}

// How long a stopped sync application gets between SIGTERM and SIGKILL.
inline std::chrono::milliseconds app_stop_grace() {
    return dev_shortened(std::chrono::seconds(10), "VELMORA_SYNC_DEV_STOP_GRACE_MS");
}

}  // namespace velmora
