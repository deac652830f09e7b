// The channel between threads: what a receiver sees once its senders are gone.
#include <chrono>
#include <optional>

#include <gtest/gtest.h>

#include "util/channel.h"

namespace velmora::channel_test {
namespace {

using namespace std::chrono_literals;

TEST(Channel, ReportsDisconnectWhenEverySenderIsGone) {
    auto [sender, receiver] = Channel<int>::make();
    {
        auto copy = sender;
        EXPECT_TRUE(copy.send(5));
    }
    sender = Channel<int>::Sender();
    std::optional<int> got;
    EXPECT_EQ(receiver.receive_until(std::chrono::steady_clock::now() + 1s, got),
              Channel<int>::Receiver::Status::value);
    EXPECT_EQ(got, 5);
    EXPECT_EQ(receiver.receive_until(std::chrono::steady_clock::now() + 10s, got),
              Channel<int>::Receiver::Status::disconnected);
}

}  // namespace
}  // namespace velmora::channel_test
