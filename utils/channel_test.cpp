/*
 * Checks Chan's hand-over and buffered modes: time-outs, withdrawal of a value, capacity, Close,
 * stop tokens, and exactly-once delivery with several producers.
 */
#include "utils/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace utils {
namespace {

using namespace std::chrono_literals;

TEST(ChanTest, HandOverCompletesOnlyWhenTaken) {
  Chan<int> ch(0);
  // With no receiver, the hand-over gives up after 20 ms.
  EXPECT_EQ(ch.SendFor(1, 20ms), SendStatus::Timeout);
  // the withdrawn value is never delivered later
  EXPECT_FALSE(ch.TryRecv().has_value());
  std::atomic<bool> sent{false};
  std::jthread t([&] {
    EXPECT_EQ(ch.Send(7), SendStatus::Ok);
    sent = true;
  });
  std::this_thread::sleep_for(20ms);
  // The sender is still blocked, since nothing has taken its value.
  EXPECT_FALSE(sent.load());
  auto v = ch.Recv();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 7);
  t.join();
  EXPECT_TRUE(sent.load());
}

TEST(ChanTest, BufferedHoldsCapacityThenBlocks) {
  Chan<int> ch(10);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(ch.SendFor(i, 1ms), SendStatus::Ok);
  // Ten values fill capacity 10, so the eleventh times out.
  EXPECT_EQ(ch.SendFor(10, 10ms), SendStatus::Timeout);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(*ch.Recv(), i);
  EXPECT_FALSE(ch.TryRecv());
}

TEST(ChanTest, CloseWakesWaitersAndKeepsBufferedValues) {
  Chan<int> ch(2);
  ch.Send(1);
  std::jthread r([&] {
    Chan<int> empty(0);
    // Close wakes this receiver, waiting on an empty hand-over channel, with nullopt.
    std::jthread inner([&] { EXPECT_FALSE(empty.Recv()); });
    std::this_thread::sleep_for(10ms);
    empty.Close();
  });
  ch.Close();
  // After Close a send fails, yet the buffered 1 is still received, followed by nullopt.
  EXPECT_EQ(ch.Send(2), SendStatus::Closed);
  EXPECT_EQ(*ch.Recv(), 1);
  EXPECT_FALSE(ch.Recv());
}

TEST(ChanTest, StopTokenEndsBlockingCalls) {
  Chan<int> ch(0);
  std::stop_source ss;
  std::jthread t([&] { EXPECT_EQ(ch.Send(1, ss.get_token()), SendStatus::Stopped); });
  // A receiver on an empty capacity-1 channel, ended by the stop request.
  std::jthread u([&] { EXPECT_FALSE(Chan<int>(1).Recv(ss.get_token())); });
  std::this_thread::sleep_for(20ms);
  ss.request_stop();
  t.join();
  u.join();
  // The stopped send withdrew its value.
  EXPECT_FALSE(ch.TryRecv());
}

TEST(ChanTest, ManyProducersNothingLostOrDuplicated) {
  Chan<int> ch(0);
  constexpr int kPer = 2000;
  std::vector<std::jthread> ps;
  for (int p = 0; p < 4; ++p)
    ps.emplace_back([&, p] {
      for (int i = 0; i < kPer; ++i) ch.Send(p * kPer + i);
    });
  std::vector<int> seen(4 * kPer, 0);
  for (int i = 0; i < 4 * kPer; ++i) ++seen[*ch.Recv()];
  // Each of the 8000 values arrived exactly once.
  for (int s : seen) ASSERT_EQ(s, 1);
}

}  // namespace
}  // namespace utils
