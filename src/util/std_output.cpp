#include "util/std_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "util/file_io.h"

namespace velmora {

void open_closed_standard_streams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is `fd` itself, as the ones below it are open.
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
}

void write_stdout(std::string_view text) { (void)write_all(STDOUT_FILENO, text); }
void write_stderr(std::string_view text) { (void)write_all(STDERR_FILENO, text); }

}  // namespace velmora
