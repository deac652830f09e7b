// What a thread's entry does with an exception that reaches it: it must not
// leave the thread, where it would end the process through std::terminate.
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "log/log.h"
#include "temp_dir.h"
#include "util/file_io.h"
#include "util/result.h"

namespace velmora::thread_entries_test {
namespace {

// Runs on a thread of its own, as a thread's entry does: an exception that
// got out would end the test program.
TEST(ThreadEntries, AnEscapingExceptionIsLoggedAndEndsOnlyTheWork) {
    TempDir logs;
    const auto log = logs / "sync.log";
    set_log_file(log);
    struct Case {
        std::function<void()> work;
        std::string line;  // what the log ends with
    };
    const Case cases[] = {
        {[] { throw std::bad_alloc(); }, "] app: The worker stopped on an unexpected error: std::bad_alloc\n"},
        {[] { throw std::runtime_error("the disk went away"); },
         "] app: The worker stopped on an unexpected error: the disk went away\n"},
        {[] { throw 42; }, "] app: The worker stopped on an unexpected error\n"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(log);
        bool after = false;
        std::thread([&] {
            run_logging_escapes("The worker", [&] {
                c.work();
                after = true;
            });
        }).join();
        EXPECT_FALSE(after) << c.line;
        const std::string text = read_file(log).value_or("");
        EXPECT_TRUE(text.ends_with(c.line)) << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    }
    std::filesystem::remove(log);
    run_logging_escapes("The worker", [] {});
    EXPECT_FALSE(std::filesystem::exists(log));
}

TEST(ThreadEntries, AnExceptionBecomesAFailureThatNamesIt) {
    auto caught = [](auto thrown) {
        try {
            throw thrown;
        } catch (...) {
            return error_from_current_exception("build the window's content");
        }
    };
    const Error memory = caught(std::bad_alloc());
    EXPECT_EQ(memory.message, "build the window's content: std::bad_alloc");
    EXPECT_EQ(memory.code, ENOMEM);
    const Error other = caught(std::runtime_error("no fonts"));
    EXPECT_EQ(other.message, "build the window's content: no fonts");
    EXPECT_EQ(other.code, 0);
    EXPECT_EQ(caught(42).message, "build the window's content: an unexpected error");
}

}  // namespace
}  // namespace velmora::thread_entries_test
