// A small tmpfs (a size in bytes) mounted on a fresh folder for one test, so
// a test can run out of disk space for real. Mounting needs root (CI and the
// development containers run the tests as root); where it cannot be mounted
// the test skips with the reason.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "temp_dir.h"

class SmallTmpfs {
public:
    // `extra` adds mount options, e.g. ",nr_inodes=8".
    explicit SmallTmpfs(std::size_t bytes, std::string_view extra = "") : dir_("velmora-tmpfs") {
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755" + std::string(extra);
        if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
            failure_ = std::string("cannot mount a tmpfs for this test (needs root): ") + std::strerror(errno);
        else
            mounted_ = true;
    }
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;
    // Detached before the folder is removed, so nothing under it outlives
    // the test even when a file is still open.
    ~SmallTmpfs() {
        if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
    }

    bool mounted() const { return mounted_; }
    const std::string& failure() const { return failure_; }
    const std::filesystem::path& path() const { return dir_.path(); }
    std::filesystem::path operator/(std::string_view name) const { return dir_.path() / name; }

private:
    TempDir dir_;
    bool mounted_ = false;
    std::string failure_;
};

// Skips the current test when the tmpfs could not be mounted.
#define SKIP_WITHOUT_TMPFS(fs_)                                \
    do {                                                       \
        if (!(fs_).mounted()) GTEST_SKIP() << (fs_).failure(); \
    } while (false)
