/*
 * Exercises a string channel from both ends: closing the sending side lets the receiver drain the
 * queue, while closing the receiving side discards it and makes later pushes fail. The last test
 * moves items between two threads and relies on the close to end the receiving loop.
 */
#include "base/blocking_channel.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace brivane {
namespace {

using namespace std::chrono_literals;
using Channel = BlockingChannel<std::string>;

TEST(BlockingChannelTest, ReceiverTakesWhatWasQueuedBeforeTheSenderClosed) {
  Channel channel;
  ASSERT_TRUE(channel.push("a"));
  ASSERT_TRUE(channel.push("b"));
  channel.close_sending();
  EXPECT_EQ(channel.pop(), "a");
  std::string out;
  EXPECT_EQ(channel.pop_for(10ms, out), Channel::Wait::Item);
  EXPECT_EQ(out, "b");
  EXPECT_EQ(channel.pop(), std::nullopt);
  EXPECT_EQ(channel.pop_for(10ms, out), Channel::Wait::Closed);
}

TEST(BlockingChannelTest, SendsFailAndTheQueueIsDroppedOnceTheReceiverCloses) {
  Channel channel;
  ASSERT_TRUE(channel.push("queued"));
  channel.close_receiving();
  EXPECT_FALSE(channel.push("late"));
  EXPECT_EQ(channel.try_pop(), std::nullopt);
}

TEST(BlockingChannelTest, WaitsEndWithNothingOnTimeOutAndWakeOnAPushFromAnotherThread) {
  Channel channel;
  std::string out;
  EXPECT_EQ(channel.try_pop(), std::nullopt);
  EXPECT_EQ(channel.pop_for(1ms, out), Channel::Wait::Nothing);

  std::thread sender([&] {
    // A single sender pushes in order, so the receiver can compare each item with a running count.
    // Without the close after the loop, pop() would wait for ever and join() would not be reached.
    for (int i = 0; i < 100; ++i) channel.push(std::to_string(i));
    channel.close_sending();
  });
  int expected = 0;
  while (auto item = channel.pop()) EXPECT_EQ(*item, std::to_string(expected++));
  sender.join();
  EXPECT_EQ(expected, 100);
}

}  // namespace
}  // namespace brivane
