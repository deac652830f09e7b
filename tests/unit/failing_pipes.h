// Makes one later pipe2() call of this test process fail with EMFILE, as
// when the descriptor limit is reached at that moment: the only way to reach
// a failure that a real process meets when another thread takes the last
// descriptor. Every other call goes to the real pipe2. One at a time.
#pragma once

class FailingPipes {
public:
    // The `nth` pipe2 call from now fails (1: the next one).
    explicit FailingPipes(int nth);
    ~FailingPipes();
    FailingPipes(const FailingPipes&) = delete;
    FailingPipes& operator=(const FailingPipes&) = delete;
};
