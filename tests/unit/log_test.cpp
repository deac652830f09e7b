#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "log/log.h"

namespace velmora::log_test {
namespace {

TEST(LogFormat, StampTagAndMessage) {
    EXPECT_EQ(format_log_line(1795148645, "app", "hello"), "[2026-11-20T04:24:05Z] app: hello\n");
    EXPECT_EQ(format_log_line(-5, "sync", "a\nb"), "[1970-01-01T00:00:00Z] sync: a\nb\n");
    EXPECT_EQ(format_log_line(951782400, "app", "x"), "[2000-02-29T00:00:00Z] app: x\n");
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The log file is process-wide, so one test walks its whole life.
TEST(LogFile, CreatesRotatesAndRecreates) {
    const auto dir = std::filesystem::temp_directory_path() / ("velmora-log-test-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    const auto file = dir / "logs" / "sync.log";
    set_log_file(file);
    struct stat st {};
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    log_line("app", "first");
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(read_file(file).ends_with("] app: first\n"));

    // Exactly 5 MiB is not moved; past it, the next line rotates first.
    std::filesystem::resize_file(file, log_rotate_bytes);
    log_line("app", "at the limit");
    EXPECT_FALSE(std::filesystem::exists(dir / "logs" / "sync.log.1"));
    log_line("sync", "after the limit");
    EXPECT_TRUE(std::filesystem::exists(dir / "logs" / "sync.log.1"));
    EXPECT_EQ(std::filesystem::file_size(dir / "logs" / "sync.log.1"), log_rotate_bytes + 41);
    EXPECT_TRUE(read_file(file).ends_with("] sync: after the limit\n"));
    EXPECT_EQ(read_file(file).find("at the limit"), std::string::npos);

    std::filesystem::remove(file);
    log_line("app", "again");
    EXPECT_TRUE(read_file(file).ends_with("] app: again\n"));

    std::filesystem::remove_all(dir / "logs");
    log_line("app", "lost");  // no folder: the line is dropped without error
    EXPECT_FALSE(std::filesystem::exists(file));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmora::log_test
