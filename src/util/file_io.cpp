#include "util/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "util/user_paths.h"

namespace velmora {

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

Result<std::string> read_file(const fs::path& path, size_t limit) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail_errno("open " + path_text(path), errno);
    std::string text;
    char buffer[16384];
    while (text.size() <= limit) {
        // Never more than one byte past the limit.
        const size_t room = limit - text.size();
        const size_t want = room < sizeof buffer ? room + 1 : sizeof buffer;
        const ssize_t n = ::read(fd.get(), buffer, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail_errno("read " + path_text(path), errno);
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

bool file_holds(const fs::path& path, std::string_view text) {
    const auto held = read_file(path, text.size());
    return held && *held == text;
}

void remove_tree_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

Result<UniqueFd> copy_contents(const fs::path& from, const fs::path& to) {
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return fail_errno("open " + path_text(from), errno);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return fail_errno("stat " + path_text(from), errno);
    // Checked before the target is touched, so a folder never leaves an empty copy behind.
    if (!S_ISREG(st.st_mode)) return fail(path_text(from) + " is not a regular file");
    if (::unlink(to.c_str()) != 0 && errno != ENOENT) return fail_errno("replace " + path_text(to), errno);
    const mode_t mode = st.st_mode & 07777;
    UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!out) return fail_errno("create " + path_text(to), errno);
    // The umask may have taken bits away.
    if (::fchmod(out.get(), mode) != 0) return fail_errno("chmod " + path_text(to), errno);

    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail_errno("read " + path_text(from), errno);
        if (n == 0) break;
        if (!write_all(out.get(), std::string_view(buffer.data(), static_cast<size_t>(n))))
            return fail_errno("write " + path_text(to), errno);
    }
    return out;
}

}  // namespace velmora
