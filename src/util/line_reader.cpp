#include "util/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora {

LineReader::Status LineReader::fill(int& err) {
    for (;;) {
        if (cancel_fd_ >= 0) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {cancel_fd_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                err = errno;
                return Status::error;
            }
            if (fds[1].revents != 0 && fds[0].revents == 0) {
                err = ECANCELED;
                return Status::error;
            }
        }
        const ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return Status::error;
        }
        if (n == 0) return Status::end;
        begin_ = 0;
        end_ = static_cast<size_t>(n);
        return Status::line;
    }
}

LineReader::Status LineReader::read_line(std::string& line, int& err) {
    line.clear();
    for (;;) {
        const char* start = buffer_ + begin_;
        const char* newline = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
        if (newline != nullptr) {
            const size_t n = static_cast<size_t>(newline - start) + 1;
            if (line.size() + n > max_line_) return Status::too_long;
            line.append(start, n);
            begin_ += n;
            return Status::line;
        }
        if (line.size() + (end_ - begin_) > max_line_) return Status::too_long;
        line.append(start, end_ - begin_);
        begin_ = end_ = 0;
        const Status filled = fill(err);
        if (filled == Status::error) return Status::error;
        if (filled == Status::end) return line.empty() ? Status::end : Status::line;
    }
}

LineReader::Status LineReader::read_capped_line(std::string& line, bool& cut, int& err) {
    line.clear();
    cut = false;
    // Text beyond the cap; `extra` bytes more may stand in `line`.
    auto over = [this](size_t size, size_t extra) { return size > max_line_ && size - max_line_ > extra; };
    for (;;) {
        const char* start = buffer_ + begin_;
        const size_t available = end_ - begin_;
        const char* newline = static_cast<const char*>(std::memchr(start, '\n', available));
        if (skipping_) {
            if (newline != nullptr) {
                begin_ += static_cast<size_t>(newline - start) + 1;
                skipping_ = false;
                continue;
            }
            begin_ = end_ = 0;
        } else if (newline != nullptr) {
            const size_t n = static_cast<size_t>(newline - start) + 1;
            line.append(start, n);
            begin_ += n;
            size_t text = line.size() - 1;
            if (text > 0 && line[text - 1] == '\r') --text;
            if (over(text, 0)) {
                line.resize(max_line_);
                cut = true;
            }
            return Status::line;
        } else {
            line.append(start, available);
            begin_ = end_ = 0;
            // One byte past the cap is kept: it may be the "\r" of the line end.
            if (over(line.size(), 1)) {
                line.resize(max_line_);
                cut = skipping_ = true;
                return Status::line;
            }
        }
        const Status filled = fill(err);
        if (filled == Status::error) return Status::error;
        if (filled == Status::end) {
            skipping_ = false;
            if (line.empty()) return Status::end;
            if (over(line.size(), 0)) {
                line.resize(max_line_);
                cut = true;
            }
            return Status::line;
        }
    }
}

}  // namespace velmora
