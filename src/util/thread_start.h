// Starting threads where running out of them (RLIMIT_NPROC, memory) is a
// failure to handle: std::thread reports it by throwing, which would end the
// process wherever nobody catches it.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "util/result.h"

namespace velmora {

// A joinable thread running `args...` as std::thread would. On failure the
// arguments are destroyed here (closing what they own) and the error is
// "start a thread: {reason}". Any thread.
template <typename... Args>
[[nodiscard]] Result<std::thread> try_start_thread(Args&&... args) {
    try {
        return std::thread(std::forward<Args>(args)...);
    } catch (const std::system_error& e) {
        return fail_errno("start a thread", e.code().value());
    }
}

namespace detail {
[[nodiscard]] Result<void> start_detached_thread(void* (*entry)(void*), void* arg, size_t stack_size);
}

// Runs `body()` on a detached thread with a stack of `stack_size` bytes (0:
// the platform's default). On failure `body` is destroyed here and the error
// is "start a thread: {reason}". An exception that leaves `body` ends the
// process, as it would from a std::thread. Any thread.
template <typename Body>
[[nodiscard]] Result<void> start_detached(Body body, size_t stack_size = 0) {
    auto owned = std::make_unique<Body>(std::move(body));
    auto entry = [](void* arg) noexcept -> void* {
        std::unique_ptr<Body> run(static_cast<Body*>(arg));
        (*run)();
        return nullptr;
    };
    auto started = detail::start_detached_thread(entry, owned.get(), stack_size);
    if (started) owned.release();  // the new thread owns it now
    return started;
}

}  // namespace velmora
