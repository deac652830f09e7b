// Reading a whole file the one way every module does: until its end whatever
// its stat size says, never more than one byte past a limit, and failures as
// values with the errno kept.
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "util/file_io.h"

namespace velmora::file_io_test {
namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(ReadFile, WholeFilesAndTheLimit) {
    TempDir dir;
    // Larger than any one read, with a byte pattern that shows a lost or
    // repeated piece.
    std::string large(200000, '\0');
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 % 251);
    write_text(dir / "large", large);
    write_text(dir / "empty", "");
    write_text(dir / "ten", "0123456789");

    struct Case {
        const char* file;
        size_t limit;
        std::string expected;
    };
    const Case cases[] = {
        {"large", SIZE_MAX, large},                // no limit: to the end
        {"empty", SIZE_MAX, ""},                   // nothing to read is no error
        {"empty", 0, ""},                          //
        {"ten", 10, "0123456789"},                 // exactly at the limit: all of it
        {"ten", 9, "0123456789"},                  // one past: limit + 1 bytes, so "longer" shows
        {"ten", 3, "0123"},                        //
        {"ten", 0, "0"},                           //
        {"large", 70000, large.substr(0, 70001)},  // a limit past the first read
    };
    for (const Case& c : cases) {
        const auto text = read_file(dir / c.file, c.limit);
        ASSERT_TRUE(text) << c.file << " " << c.limit << ": " << text.error().message;
        EXPECT_EQ(*text, c.expected) << c.file << " " << c.limit;
    }
}

TEST(ReadFile, SourcesWithoutASizeOrAnEnd) {
    // /proc files report size 0 and are read to their end all the same.
    const auto cmdline = read_file("/proc/self/cmdline");
    ASSERT_TRUE(cmdline) << cmdline.error().message;
    EXPECT_NE(cmdline->find("velmora_unit_tests"), std::string::npos);
    // A device that never ends stops one byte past the limit.
    const auto zeros = read_file("/dev/zero", 100000);
    ASSERT_TRUE(zeros) << zeros.error().message;
    EXPECT_EQ(*zeros, std::string(100001, '\0'));
}

TEST(ReadFile, FailuresNameTheStepAndKeepTheErrno) {
    TempDir dir;
    fs::create_directories(dir / "folder");
    const auto missing = read_file(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
    EXPECT_EQ(missing.error().message, "open " + (dir / "missing").native() + ": No such file or directory");
    // A folder opens, and fails at the read.
    const auto folder = read_file(dir / "folder");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().code, EISDIR);
    EXPECT_EQ(folder.error().message, "read " + (dir / "folder").native() + ": Is a directory");
}

TEST(FileHolds, ExactBytesOnly) {
    TempDir dir;
    write_text(dir / "f", "v26.13.1");
    EXPECT_TRUE(file_holds(dir / "f", "v26.13.1"));
    EXPECT_FALSE(file_holds(dir / "f", "v26.13"));      // the file is longer
    EXPECT_FALSE(file_holds(dir / "f", "v26.13.1\n"));  // the file is shorter
    EXPECT_FALSE(file_holds(dir / "f", "v26.13.2"));
    EXPECT_FALSE(file_holds(dir / "missing", ""));
    fs::create_directories(dir / "folder");
    EXPECT_FALSE(file_holds(dir / "folder", ""));
}

}  // namespace
}  // namespace velmora::file_io_test
