#include "failing_pipes.h"

#include <dlfcn.h>

#include <atomic>
#include <cerrno>

namespace {

// Calls left until the one that fails; 0: none fails.
std::atomic<int> calls_left{0};

}  // namespace

FailingPipes::FailingPipes(int nth) { calls_left = nth; }
FailingPipes::~FailingPipes() { calls_left = 0; }

// Takes the place of the C library's pipe2 in this executable; the real one
// (or a sanitizer's wrapper of it) comes next in the lookup order.
extern "C" int pipe2(int fds[2], int flags) {
    using Real = int (*)(int*, int);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "pipe2"));
    int left = calls_left.load();
    while (left > 0 && !calls_left.compare_exchange_weak(left, left - 1)) {}
    if (left == 1) {
        errno = EMFILE;
        return -1;
    }
    return real(fds, flags);
}
