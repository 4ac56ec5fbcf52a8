// The routing client and group router over an in-memory socket: pauses,
// lost-message re-sends, the retain list, the filter and the frames sent.
#include "left/inputs/knxip/router.h"

#include <gtest/gtest.h>

#include <future>

#include "left/inputs/knxip/test_support.h"

namespace left::inputs::knxip {
namespace {

using namespace std::chrono_literals;
using testing::BusyDatagram;
using testing::FakeSocket;
using testing::GroupDatagram;
using testing::LogSink;
using testing::LostDatagram;
using testing::TestLoop;
using Clock = std::chrono::steady_clock;

std::shared_ptr<const cemi::Message> Telegram(uint8_t value) {
  return GroupFrame(GroupEvent{GroupCommand::Write, cemi::IndividualAddr{0x000F}, cemi::GroupAddr{0x0A03}, {value}});
}

// The value byte of a sent group write (the last byte of the datagram).
uint8_t LastByte(const FakeSocket::Sent& s) { return s.bytes.back(); }

class RouterTest : public ::testing::Test {
 protected:
  std::shared_ptr<Router> Open(RouterConfig config = {}) {
    socket_ = std::make_shared<FakeSocket>(loop_.Executor());
    auto r = Router::NewRouter(socket_, config, [](std::unique_ptr<cemi::Message>) {}, [] {});
    EXPECT_FALSE(r.err);
    return r.router;
  }
  // Lets queued strand work run.
  void Settle() {
    std::promise<void> done;
    boost::asio::post(socket_->Strand(), [&] { done.set_value(); });
    done.get_future().wait();
  }

  LogSink log_;
  TestLoop loop_;
  std::shared_ptr<FakeSocket> socket_;
};

TEST_F(RouterTest, BusyPauses) {
  struct Case {
    uint16_t wait_ms, control;
    double random;
    std::chrono::milliseconds expect;
  } cases[] = {
      {20, 0, 0.0, 20ms},   // control 0: 20 ms plus a random 0..49 ms
      {20, 0, 0.5, 45ms},   // ... here 25 ms
      {20, 0, 0.99, 50ms},  // ... limited to 50 ms
      {100, 0, 0.0, 50ms},  // never more than 50 ms
      {10, 1, 0.9, 10ms},   // control not 0: exactly the wait time
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.wait_ms) + "/" + std::to_string(c.control) + "/" + std::to_string(c.random));
    auto router = Open();
    router->SetRandom([r = c.random] { return r; });
    Settle();
    const auto t0 = Clock::now();
    socket_->Inject(BusyDatagram(c.wait_ms, c.control));
    Settle();
    ASSERT_FALSE(router->Send(Telegram(1)));
    const auto took = Clock::now() - t0;
    EXPECT_GE(took, c.expect - 1ms);
    EXPECT_LT(took, c.expect + 40ms);
  }
}

TEST_F(RouterTest, SecondBusyPauseStartsWhenTheFirstEnds) {
  auto router = Open();
  const auto t0 = Clock::now();
  socket_->Inject(BusyDatagram(20, 1));
  std::this_thread::sleep_for(5ms);
  socket_->Inject(BusyDatagram(20, 1));
  Settle();
  ASSERT_FALSE(router->Send(Telegram(1)));
  EXPECT_GE(Clock::now() - t0, 39ms);
}

// A flood of ROUTING_BUSY queues a bounded number of pauses; the rest are
// dropped with one line.
TEST_F(RouterTest, BusyFloodIsBounded) {
  auto router = Open();
  for (size_t i = 0; i < kMaxBusyWaiting + 50; ++i) socket_->Inject(BusyDatagram(50, 1));
  Settle();
  EXPECT_EQ(log_.Count("ROUTING_BUSY dropped"), 1u);
  // Nothing waits for the pauses: the router closes at once.
  router->Close();
  Settle();
}

TEST_F(RouterTest, WaitingForTheSendLockNeverHoldsUpReceiving) {
  std::atomic<int> received{0};
  socket_ = std::make_shared<FakeSocket>(loop_.Executor());
  auto router = Router::NewRouter(socket_, RouterConfig{0, 0, false, 200ms},
                                  [&](std::unique_ptr<cemi::Message>) { ++received; }, [] {})
                    .router;
  // The send holds the lock through its 200 ms pause; the busy notices wait
  // for it without holding up the telegrams behind them.
  ASSERT_FALSE(router->Send(Telegram(1)));
  const auto t0 = Clock::now();
  socket_->Inject(BusyDatagram(30, 1));
  socket_->Inject(BusyDatagram(30, 1));
  for (int i = 0; i < 10; ++i) socket_->Inject(GroupDatagram(GroupCommand::Write, "1/2/3", {1}));
  Settle();
  EXPECT_EQ(received.load(), 10);
  EXPECT_LT(Clock::now() - t0, 180ms);
  // Both busy pauses follow the post-send pause.
  ASSERT_FALSE(router->Send(Telegram(2)));
  EXPECT_GE(Clock::now() - t0, 250ms);
}

TEST_F(RouterTest, LostMessagesAreSentAgainInOrder) {
  auto router = Open();
  for (uint8_t v = 1; v <= 3; ++v) ASSERT_FALSE(router->Send(Telegram(v)));
  socket_->Inject(LostDatagram(0));
  Settle();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(socket_->SentFrames().size(), 3u);

  socket_->Inject(LostDatagram(5));
  ASSERT_TRUE(socket_->WaitSent(6));
  auto sent = socket_->SentFrames();
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(LastByte(sent[3]), 0x81);
  EXPECT_EQ(LastByte(sent[4]), 0x82);
  EXPECT_EQ(LastByte(sent[5]), 0x83);
  // Retained again (just after they left).
  for (int i = 0; i < 5000 && router->Retained().size() < 3; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(router->Retained().size(), 3u);

  socket_->Inject(LostDatagram(2));
  ASSERT_TRUE(socket_->WaitSent(8));
  sent = socket_->SentFrames();
  EXPECT_EQ(LastByte(sent[6]), 0x82);
  EXPECT_EQ(LastByte(sent[7]), 0x83);
}

TEST_F(RouterTest, RetainListKeepsTheNewest) {
  for (unsigned configured : {0u, 32u}) {
    auto router = Open(RouterConfig{configured, 0, false, 0ms});
    for (int i = 0; i < 40; ++i) ASSERT_FALSE(router->Send(Telegram(static_cast<uint8_t>(i))));
    auto retained = router->Retained();
    ASSERT_EQ(retained.size(), 32u);
    auto first = dynamic_cast<const cemi::LDataInd*>(retained.front().get());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(std::get<cemi::AppData>(first->Data).Data, (std::vector<uint8_t>{8}));
  }
  // A failed send is not retained and leaves the lock free.
  auto router = Open(RouterConfig{4, 0, false, 0ms});
  socket_->FailSends(true);
  EXPECT_TRUE(router->Send(Telegram(1)));
  EXPECT_TRUE(router->Send(Telegram(2)));
  EXPECT_TRUE(router->Retained().empty());
  EXPECT_EQ(router->Send(nullptr).message(), "nil-pointers are not sendable");
}

TEST_F(RouterTest, PostSendPause) {
  auto router = Open(DefaultRouterConfig());
  EXPECT_EQ(router->Config().PostSendPauseDuration, 20ms);
  const auto t0 = Clock::now();
  ASSERT_FALSE(router->Send(Telegram(1)));
  EXPECT_LT(Clock::now() - t0, 15ms);  // returns without waiting for the pause
  ASSERT_FALSE(router->Send(Telegram(2)));
  auto sent = socket_->SentFrames();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_GE(sent[1].at - sent[0].at, 19ms);
}

TEST_F(RouterTest, FramesSent) {
  socket_ = std::make_shared<FakeSocket>(loop_.Executor());
  auto g = GroupRouter::NewGroupRouter(socket_, {});
  ASSERT_FALSE(g.err);
  const auto src = cemi::NewIndividualAddrString("0.0.15").addr;
  const auto dst = cemi::NewGroupAddrString("1/2/3").addr;
  ASSERT_FALSE(g.router->Send(GroupEvent{GroupCommand::Read, src, dst, {}}));
  ASSERT_FALSE(g.router->Send(GroupEvent{GroupCommand::Write, src, dst, {1}}));
  ASSERT_FALSE(g.router->Send(GroupEvent{GroupCommand::Write, src, dst, std::vector<uint8_t>(16, 0)}));
  auto sent = socket_->SentFrames();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].bytes, (std::vector<uint8_t>{0x06, 0x10, 0x05, 0x30, 0x00, 0x11, 0x29, 0x00, 0xBC, 0xE0, 0x00, 0x0F,
                                                 0x0A, 0x03, 0x01, 0x00, 0x00}));
  EXPECT_EQ(std::vector<uint8_t>(sent[1].bytes.end() - 3, sent[1].bytes.end()), (std::vector<uint8_t>{0x01, 0x00, 0x81}));
  EXPECT_EQ(sent[2].bytes[8], 0x3C);
  EXPECT_EQ(String(GroupCommand::Response), "Response");
  EXPECT_EQ(String(static_cast<GroupCommand>(7)), "Unknown");
}

TEST_F(RouterTest, FilterKeepsGroupTelegrams) {
  socket_ = std::make_shared<FakeSocket>(loop_.Executor());
  auto g = GroupRouter::NewGroupRouter(socket_, {}).router;
  // To an individual address.
  auto to_device = GroupDatagram(GroupCommand::Write, "1/2/3", {1});
  to_device[9] = 0x60;
  socket_->Inject(to_device);
  // An L_Data.con.
  auto con = GroupDatagram(GroupCommand::Write, "1/2/3", {1});
  con[6] = 0x2E;
  socket_->Inject(con);
  // A control TPDU (connect).
  socket_->Inject({0x06, 0x10, 0x05, 0x30, 0x00, 0x10, 0x29, 0x00, 0xBC, 0xE0, 0x11, 0x05, 0x0A, 0x03, 0x00, 0x80});
  // Not KNXnet/IP at all, and an empty datagram.
  socket_->Inject({'h', 'e', 'l', 'l', 'o'});
  socket_->Inject({});
  socket_->Inject(GroupDatagram(GroupCommand::Read, "1/2/3", {}));
  auto ev = g->Receive({});
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Command, GroupCommand::Read);
  EXPECT_EQ(ev->Destination.String(), "1/2/3");
  EXPECT_EQ(ev->Source.String(), "1.1.5");
  EXPECT_EQ(log_.Count("Received L_Data.ind does not target a group address"), 1u);
  EXPECT_EQ(log_.Count("Received frame is not a L_Data.ind frame"), 1u);
  EXPECT_EQ(log_.Count("Received L_Data.ind frame does not contain application data"), 1u);

  g->Close();
  g->Close();
  EXPECT_FALSE(g->Receive({}));
  EXPECT_TRUE(log_.WaitFor("Worker exited"));
}

// A flood of frames the filter skips: each reason is logged at most once a
// second, the later lines with the count left out; telegrams behind the
// flood still arrive.
TEST_F(RouterTest, SkippedFramesAreLoggedOnceASecond) {
  socket_ = std::make_shared<FakeSocket>(loop_.Executor());
  auto g = GroupRouter::NewGroupRouter(socket_, {}).router;
  auto to_device = GroupDatagram(GroupCommand::Write, "1/2/3", {1});
  to_device[9] = 0x60;
  auto con = GroupDatagram(GroupCommand::Write, "1/2/3", {1});
  con[6] = 0x2E;
  const std::vector<uint8_t> control{0x06, 0x10, 0x05, 0x30, 0x00, 0x10, 0x29, 0x00,
                                     0xBC, 0xE0, 0x11, 0x05, 0x0A, 0x03, 0x00, 0x80};
  const char* kinds[] = {"Received L_Data.ind does not target a group address",
                         "Received frame is not a L_Data.ind frame",
                         "Received L_Data.ind frame does not contain application data"};
  const auto t0 = Clock::now();
  int rounds = 0;
  while (Clock::now() - t0 < 2500ms) {
    for (int i = 0; i < 200; ++i) {
      socket_->Inject(to_device);
      socket_->Inject(con);
      socket_->Inject(control);
    }
    Settle();
    ++rounds;
  }
  socket_->Inject(GroupDatagram(GroupCommand::Read, "1/2/3", {}));
  auto ev = g->Receive({});
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Destination.String(), "1/2/3");
  ASSERT_GE(rounds, 3);
  for (const char* k : kinds) {
    SCOPED_TRACE(k);
    // at 0, 1 and 2 s (one more on a slow machine)
    EXPECT_GE(log_.Count(k), 3u);
    EXPECT_LE(log_.Count(k), 4u);
    EXPECT_GE(log_.Count(std::string(k) + " ("), 2u) << log_.Text().substr(0, 2000);
  }
  EXPECT_EQ(log_.Count(" more not logged)"), log_.Count("Received") - 3);
  g->Close();
}

TEST_F(RouterTest, TelegramsArriveInOrderWhileTheConsumerIsHeld) {
  socket_ = std::make_shared<FakeSocket>(loop_.Executor());
  auto g = GroupRouter::NewGroupRouter(socket_, {}).router;
  for (int i = 0; i < 1000; ++i) socket_->Inject(GroupDatagram(GroupCommand::Write, "1/2/3", {static_cast<uint8_t>(i % 2)}));
  Settle();  // all of them handled while nobody takes them
  std::vector<uint8_t> got;
  for (int i = 0; i < 1000; ++i) {
    auto ev = g->Receive({});
    ASSERT_TRUE(ev);
    got.push_back(ev->Data.at(0));
  }
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(got[i], i % 2) << i;
  EXPECT_EQ(got.back(), 1);
  EXPECT_EQ(g->Dropped(), 0u);
}

// The direct handler takes telegrams while nothing waits; once it refuses
// one, that one and every later one wait in the queue, in order, until the
// consumer has taken them all.
TEST_F(RouterTest, DirectHandlerKeepsTheOrder) {
  socket_ = std::make_shared<FakeSocket>(loop_.Executor());
  auto g = GroupRouter::NewGroupRouter(socket_, {}).router;
  std::vector<uint8_t> direct;
  std::atomic<bool> accept{true};
  g->SetDirect([&](const GroupEvent& ev) {
    if (!accept) return false;
    direct.push_back(ev.Data.at(0));
    return true;
  });
  for (uint8_t i = 0; i < 3; ++i) socket_->Inject(GroupDatagram(GroupCommand::Write, "1/2/3", {i}));
  Settle();
  EXPECT_EQ(direct, (std::vector<uint8_t>{0, 1, 2}));
  EXPECT_FALSE(g->TryReceive());
  accept = false;
  socket_->Inject(GroupDatagram(GroupCommand::Write, "1/2/3", {3}));
  Settle();
  accept = true;  // queued ones come first: no direct hand-over meanwhile
  socket_->Inject(GroupDatagram(GroupCommand::Write, "1/2/3", {4}));
  Settle();
  std::deque<GroupEvent> got;
  ASSERT_TRUE(g->ReceiveAll({}, got));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Data.at(0), 3);
  EXPECT_EQ(got[1].Data.at(0), 4);
  // The consumer holds a batch: still queued.
  socket_->Inject(GroupDatagram(GroupCommand::Write, "1/2/3", {5}));
  Settle();
  EXPECT_EQ(direct.size(), 3u);
  ASSERT_TRUE(g->ReceiveAll({}, got));
  EXPECT_EQ(got.at(0).Data.at(0), 5);
  // Back to waiting with nothing queued: direct again.
  std::stop_source stop;
  auto waiter = std::async(std::launch::async, [&] {
    std::deque<GroupEvent> more;
    return g->ReceiveAll(stop.get_token(), more);
  });
  std::this_thread::sleep_for(20ms);
  socket_->Inject(GroupDatagram(GroupCommand::Write, "1/2/3", {6}));
  Settle();
  stop.request_stop();
  EXPECT_FALSE(waiter.get());
  EXPECT_EQ(direct, (std::vector<uint8_t>{0, 1, 2, 6}));
}

TEST_F(RouterTest, FullQueueDropsTheOldest) {
  socket_ = std::make_shared<FakeSocket>(loop_.Executor());
  auto g = GroupRouter::NewGroupRouter(socket_, {}, 3).router;
  for (uint8_t i = 0; i < 5; ++i) socket_->Inject(GroupDatagram(GroupCommand::Write, "1/2/3", {i}));
  Settle();
  EXPECT_EQ(g->Dropped(), 2u);
  for (uint8_t want : {2, 3, 4}) {
    auto ev = g->Receive({});
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->Data.at(0), want);
  }
  EXPECT_EQ(log_.Count("2 received telegrams dropped"), 1u);
}

TEST_F(RouterTest, ReceiveEndsOnStop) {
  socket_ = std::make_shared<FakeSocket>(loop_.Executor());
  auto g = GroupRouter::NewGroupRouter(socket_, {}).router;
  std::stop_source stop;
  auto waiter = std::async(std::launch::async, [&] { return g->Receive(stop.get_token()); });
  std::this_thread::sleep_for(20ms);
  stop.request_stop();
  EXPECT_FALSE(waiter.get());
}

}  // namespace
}  // namespace left::inputs::knxip
