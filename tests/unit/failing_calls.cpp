#include "failing_calls.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

namespace failing_calls {
namespace {

// Calls left until the one that fails; 0: none fails.
std::atomic<int> renames_left{0};
std::atomic<int> rename_error{0};
std::atomic<int> thread_starts_left{0};
// 0: no allocation on this thread fails. Constant-initialised, so reading
// it needs no allocation of its own.
thread_local unsigned long failing_from = 0;

// True for the call that is to fail.
bool count_down(std::atomic<int>& left) {
    int now = left.load();
    while (now > 0 && !left.compare_exchange_weak(now, now - 1)) {}
    return now == 1;
}

template <typename Function>
Function next_definition(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

void* allocate(std::size_t size) {
    if (failing_from != 0 && size >= failing_from) throw std::bad_alloc();
    if (size == 0) size = 1;
    for (;;) {
        if (void* p = std::malloc(size)) return p;
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

}  // namespace
}  // namespace failing_calls

FailingRenames::FailingRenames(int nth, int error) {
    failing_calls::rename_error = error;
    failing_calls::renames_left = nth;
}
FailingRenames::~FailingRenames() { failing_calls::renames_left = 0; }

FailingThreadStarts::FailingThreadStarts(int nth) { failing_calls::thread_starts_left = nth; }
FailingThreadStarts::~FailingThreadStarts() { failing_calls::thread_starts_left = 0; }

FailingAllocations::FailingAllocations(unsigned long bytes) { failing_calls::failing_from = bytes; }
FailingAllocations::~FailingAllocations() { failing_calls::failing_from = 0; }

// These take the place of the C library's functions in this executable; the
// real ones (or a sanitizer's wrappers of them) come next in the lookup order.
extern "C" int rename(const char* from, const char* to) {
    using Real = int (*)(const char*, const char*);
    static const Real real = failing_calls::next_definition<Real>("rename");
    if (failing_calls::count_down(failing_calls::renames_left)) {
        errno = failing_calls::rename_error.load();
        return -1;
    }
    return real(from, to);
}

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*entry)(void*), void* arg) {
    using Real = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Real real = failing_calls::next_definition<Real>("pthread_create");
    if (failing_calls::count_down(failing_calls::thread_starts_left)) return EAGAIN;
    return real(thread, attr, entry, arg);
}

// The whole set of replaceable allocation functions but the aligned ones,
// so that what one of them allocates is always freed by its partner here.
void* operator new(std::size_t size) { return failing_calls::allocate(size); }
void* operator new[](std::size_t size) { return failing_calls::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return failing_calls::allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return failing_calls::allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
