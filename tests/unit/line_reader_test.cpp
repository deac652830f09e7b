// The line reader's cap on a child's output, against real pipes and sockets.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "util/line_reader.h"
#include "util/unique_fd.h"

namespace velmora::line_reader_test {
namespace {

using Lines = std::vector<std::pair<std::string, bool>>;  // text as returned, cut

// Every line `reader` gives until the end of its stream.
Lines read_all_capped(LineReader& reader) {
    Lines lines;
    std::string line;
    for (;;) {
        int err = 0;
        bool cut = false;
        const LineReader::Status status = reader.read_capped_line(line, cut, err);
        if (status == LineReader::Status::end) return lines;
        if (status != LineReader::Status::line) {
            ADD_FAILURE() << "status " << static_cast<int>(status) << ", errno " << err;
            return lines;
        }
        lines.emplace_back(line, cut);
    }
}

TEST(LineReaderCap, CutsLongLinesAndReadsOn) {
    // A packet socket hands each written chunk to exactly one read, so the
    // chunks below decide where the reader's buffer refills fall.
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        Lines expected;
    };
    const Case cases[] = {
        {"short lines", {"one\n\ntwo\r\n"}, {{"one\n", false}, {"\n", false}, {"two\r\n", false}}},
        {"text of exactly the cap", {"12345678\n"}, {{"12345678\n", false}}},
        {"the cap and a CR LF", {"12345678\r\n"}, {{"12345678\r\n", false}}},
        {"the CR of the line end arrives alone",
         {"12345678", "\r", "\n", "next\n"},
         {{"12345678\r\n", false}, {"next\n", false}}},
        {"one byte over", {"123456789\nnext\n"}, {{"12345678", true}, {"next\n", false}}},
        {"one byte over before a CR LF", {"123456789\r\nnext\n"}, {{"12345678", true}, {"next\n", false}}},
        {"over across chunks", {"1234", "56789abc", "def", "\nnext\n"}, {{"12345678", true}, {"next\n", false}}},
        {"line end right after the cut", {"123456789a", "\n", "next\n"}, {{"12345678", true}, {"next\n", false}}},
        {"two long lines in a row",
         {"aaaaaaaaaaaa\nbbbbbbbbbbbb\nc"},
         {{"aaaaaaaa", true}, {"bbbbbbbb", true}, {"c", false}}},
        {"long line at the end without a line end", {"x", "123456789abcdef"}, {{"x1234567", true}}},
    };
    for (const Case& c : cases) {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
        UniqueFd reading(fds[0]), writing(fds[1]);
        for (const std::string& chunk : c.chunks)
            ASSERT_EQ(::write(writing.get(), chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
        writing.reset();
        LineReader reader(reading.get(), 8);
        EXPECT_EQ(read_all_capped(reader), c.expected) << c.name;
    }
}

TEST(LineReaderCap, DrainsAHugeLineWithBoundedMemory) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd reading(fds[0]), writing(fds[1]);
    constexpr size_t cap = 64 * 1024;
    constexpr size_t huge = 64 * 1024 * 1024;
    // The writer ends only when everything it wrote has been read.
    std::thread writer([fd = std::move(writing)] {
        const std::string block(1024 * 1024, 'x');
        for (size_t sent = 0; sent < huge; sent += block.size())
            if (::write(fd.get(), block.data(), block.size()) != static_cast<ssize_t>(block.size())) return;
        const std::string after = "\nafter\n";
        [[maybe_unused]] ssize_t ignored = ::write(fd.get(), after.data(), after.size());
    });
    LineReader reader(reading.get(), cap);
    std::string line;
    Lines lines;
    size_t largest = 0;
    for (;;) {
        int err = 0;
        bool cut = false;
        if (reader.read_capped_line(line, cut, err) != LineReader::Status::line) break;
        largest = std::max(largest, line.capacity());
        lines.emplace_back(line, cut);
    }
    writer.join();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].first == std::string(cap, 'x')) << "a cut line of " << lines[0].first.size() << " bytes";
    EXPECT_TRUE(lines[0].second);
    EXPECT_EQ(lines[1], (std::pair<std::string, bool>{"after\n", false}));
    EXPECT_LT(largest, 1024u * 1024u) << "the reader held on to the whole line";
}

TEST(LineReaderCap, StopsSkippingWhenCancelled) {
    int data[2], cancel[2];
    ASSERT_EQ(::pipe2(data, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(cancel, O_CLOEXEC), 0);
    UniqueFd reading(data[0]), writing(data[1]), cancel_read(cancel[0]), cancel_write(cancel[1]);
    // A writer that leaves an overlong line open and never closes the pipe.
    const std::string text(100, 'y');
    ASSERT_EQ(::write(writing.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    LineReader reader(reading.get(), 10, cancel_read.get());
    std::string line;
    int err = 0;
    bool cut = false;
    ASSERT_EQ(reader.read_capped_line(line, cut, err), LineReader::Status::line);
    EXPECT_EQ(line, std::string(10, 'y'));
    EXPECT_TRUE(cut);
    ASSERT_EQ(::write(cancel_write.get(), "x", 1), 1);
    EXPECT_EQ(reader.read_capped_line(line, cut, err), LineReader::Status::error);
    EXPECT_EQ(err, ECANCELED);
}

}  // namespace
}  // namespace velmora::line_reader_test
