// Makes one later call of a C library function in this test process fail, as
// when the system refuses it at that moment: a rename on a disk gone bad, a
// thread start when no thread is left. Every other call goes to the real
// function. One of each at a time.
#pragma once

class FailingRenames {
public:
    // The `nth` rename call from now fails with `error` (1: the next one).
    explicit FailingRenames(int nth, int error);
    ~FailingRenames();
    FailingRenames(const FailingRenames&) = delete;
    FailingRenames& operator=(const FailingRenames&) = delete;
};

class FailingThreadStarts {
public:
    // The `nth` pthread_create call from now fails with EAGAIN, as when
    // RLIMIT_NPROC is reached (which root, who runs the tests, never meets).
    explicit FailingThreadStarts(int nth);
    ~FailingThreadStarts();
    FailingThreadStarts(const FailingThreadStarts&) = delete;
    FailingThreadStarts& operator=(const FailingThreadStarts&) = delete;
};

// Makes operator new on this thread throw std::bad_alloc for every request
// of at least `bytes` bytes while it lives, as when memory runs out in the
// middle of a large allocation; smaller ones and other threads go on.
class FailingAllocations {
public:
    explicit FailingAllocations(unsigned long bytes);
    ~FailingAllocations();
    FailingAllocations(const FailingAllocations&) = delete;
    FailingAllocations& operator=(const FailingAllocations&) = delete;
};
