// Bounds on the tests' waits. Every bound guards against a hang and is never
// the thing measured, so it grows with how slow this build and this machine
// are: by the build's factor (sanitizer builds run several times slower; the
// build defines it), by the load average over the cores when that is above
// one, and by VELMORA_TEST_TIME_SCALE for a machine slow in other ways. The
// end-to-end harness scales its bounds by the same rule.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#ifndef VELMORA_TEST_BUILD_SCALE
#define VELMORA_TEST_BUILD_SCALE 1
#endif

namespace velmora::waiting {

inline double time_scale() {
    double factor = VELMORA_TEST_BUILD_SCALE;
    double load = 0;
    const double cores = std::max(1u, std::thread::hardware_concurrency());
    if (::getloadavg(&load, 1) == 1) factor *= std::clamp(load / cores, 1.0, 8.0);
    if (const char* extra = ::getenv("VELMORA_TEST_TIME_SCALE"); extra != nullptr && *extra != '\0') {
        const double value = ::strtod(extra, nullptr);
        if (value > 0) factor *= value;
    }
    return factor;
}

// `bound`, scaled for this build and machine at the moment of the call.
template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> bound) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double, std::milli>(bound) *
                                                                 time_scale());
}

// Polls `done` every 10 ms until it holds or the scaled `patience` passes;
// every caller waits for something that does happen.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds patience = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + scaled(patience);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace velmora::waiting
