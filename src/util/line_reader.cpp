#include "util/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora {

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
        if (n == 0) return line.empty() ? Status::end : Status::line;
        end_ = static_cast<size_t>(n);
    }
}

}  // namespace velmora
