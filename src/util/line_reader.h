// Reading a descriptor line by line through a fixed 8192-byte buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velmora {

// Reads lines from a descriptor through its own 8192-byte buffer.
class LineReader {
public:
    // Lines longer than `max_line` bytes give `too_long`. When `cancel_fd`
    // becomes readable, a read that would block fails with ECANCELED.
    explicit LineReader(int fd, size_t max_line = SIZE_MAX, int cancel_fd = -1)
        : fd_(fd), max_line_(max_line), cancel_fd_(cancel_fd) {}
    enum class Status { line, end, error, too_long };
    // The bytes up to and including "\n", or up to the end of the stream.
    // `end` only when nothing at all was read; `error` carries errno in `err`.
    Status read_line(std::string& line, int& err);
    // For a stream that must be drained whatever it holds (a child's output):
    // never `too_long`. A line whose text before its "\n" (and a "\r" right
    // before that) exceeds `max_line` bytes comes back as its first `max_line`
    // bytes with `cut` set; the rest of it, up to and including its "\n", is
    // read and dropped by the next call, so memory stays bounded and the
    // writer is never left blocked on a full pipe.
    Status read_capped_line(std::string& line, bool& cut, int& err);

private:
    // Refills the empty buffer; `end` at the end of the stream.
    Status fill(int& err);

    int fd_;
    size_t max_line_;
    int cancel_fd_;
    char buffer_[8192];
    size_t begin_ = 0;
    size_t end_ = 0;
    bool skipping_ = false;  // the rest of a cut line is still to be dropped
};

// Removes one trailing "\n", and then one "\r" standing right before it.
inline void strip_line_end(std::string& line) {
    if (line.ends_with('\n')) line.pop_back();
    if (line.ends_with('\r')) line.pop_back();
}

}  // namespace velmora
