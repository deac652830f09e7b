#include "util/thread_start.h"

#include <algorithm>
#include <climits>

namespace velmora::detail {

Result<void> start_detached_thread(void* (*entry)(void*), void* arg, size_t stack_size) {
    pthread_attr_t attr;
    if (int err = ::pthread_attr_init(&attr); err != 0) return fail_errno("start a thread", err);
    int err = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (err == 0 && stack_size != 0)
        err = ::pthread_attr_setstacksize(&attr, std::max(stack_size, static_cast<size_t>(PTHREAD_STACK_MIN)));
    pthread_t thread;
    if (err == 0) err = ::pthread_create(&thread, &attr, entry, arg);
    ::pthread_attr_destroy(&attr);
    if (err != 0) return fail_errno("start a thread", err);
    return {};
}

}  // namespace velmora::detail
