#include "eventbus/eventbus.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "eventbus/internal/bus.h"

namespace eventbus {
namespace {

using namespace std::chrono_literals;
using internal::Bus;

// Captures the console lines a test provokes.
class ConsoleCapture {
 public:
  ConsoleCapture() { testing::internal::CaptureStdout(); }
  std::string Take() { return testing::internal::GetCapturedStdout(); }
};

TEST(BusTest, NoSubscriberDropsSilently) {
  ConsoleCapture cap;
  Bus<int> bus("publish x failure");
  bus.Publish(1);
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(cap.Take(), "");
}

TEST(BusTest, OrderKeptUnderConcurrentPublishers) {
  Bus<std::pair<int, int>> bus("f");
  auto ch = std::make_shared<utils::Chan<std::pair<int, int>>>(0);
  bus.Subscribe(ch);
  constexpr int kPer = 3000;
  std::vector<std::jthread> pubs;
  for (int p = 0; p < 4; ++p)
    pubs.emplace_back([&, p] {
      for (int i = 0; i < kPer; ++i) bus.Publish({p, i});
    });
  std::vector<int> last(4, -1);
  for (int n = 0; n < 4 * kPer; ++n) {
    auto v = ch->RecvFor(5s);
    ASSERT_TRUE(v);
    ASSERT_EQ(v->second, last[v->first] + 1) << "publisher " << v->first;
    last[v->first] = v->second;
  }
  bus.Unsubscribe(ch);
}

TEST(BusTest, StuckSubscriberDoesNotStarveLaterOnes) {
  ConsoleCapture cap;
  Bus<int> bus("publish read data failure");
  auto stuck = std::make_shared<utils::Chan<int>>(0);
  auto live = std::make_shared<utils::Chan<int>>(0);
  bus.Subscribe(stuck);
  bus.Subscribe(live);
  for (int i = 0; i < 3; ++i) bus.Publish(i);
  for (int i = 0; i < 3; ++i) {
    auto v = live->RecvFor(500ms);
    ASSERT_TRUE(v) << i;
    EXPECT_EQ(*v, i);
  }
  // the stuck one's values expire one second after publication, all of them
  std::this_thread::sleep_for(1300ms);
  bus.Unsubscribe(stuck);
  bus.Unsubscribe(live);
  std::string out = cap.Take();
  size_t n = 0;
  for (size_t p = out.find("publish read data failure"); p != std::string::npos; p = out.find("publish read data failure", p + 1)) ++n;
  EXPECT_EQ(n, 3u) << out;
  EXPECT_FALSE(stuck->TryRecv());
}

TEST(BusTest, ClosedQueuePrintsRecoveredAndOthersStillServed) {
  ConsoleCapture cap;
  Bus<int> bus("f");
  auto closed = std::make_shared<utils::Chan<int>>(0);
  auto live = std::make_shared<utils::Chan<int>>(0);
  bus.Subscribe(closed);
  bus.Subscribe(live);
  closed->Close();
  bus.Publish(5);
  auto v = live->RecvFor(1s);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 5);
  std::this_thread::sleep_for(20ms);
  bus.Unsubscribe(closed);
  bus.Unsubscribe(live);
  EXPECT_NE(cap.Take().find("recovered from "), std::string::npos);
}

size_t CountLines(const std::string& out, const std::string& line) {
  size_t n = 0;
  for (size_t p = out.find(line + "\n"); p != std::string::npos; p = out.find(line + "\n", p + 1)) ++n;
  return n;
}

// Standard output into a file that can be read while it is still written
// (console lines are written straight to descriptor 1).
class FileCapture {
 public:
  FileCapture() {
    char name[] = "/tmp/bus-console.XXXXXX";
    fd_ = mkstemp(name);
    path_ = name;
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    dup2(fd_, STDOUT_FILENO);
  }
  ~FileCapture() {
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    close(fd_);
    unlink(path_.c_str());
  }
  std::string Read() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  int fd_ = -1, saved_ = -1;
  std::string path_;
};

TEST(BusTest, EveryValueForAClosedQueueIsReportedOnItsOwnLine) {
  FileCapture cap;
  Bus<int> bus("f");
  auto closed = std::make_shared<utils::Chan<int>>(0);
  bus.Subscribe(closed);
  closed->Close();
  constexpr int kN = 500;
  for (int i = 0; i < kN; ++i) bus.Publish(i);
  // One line per value: "recovered ..." or, when the task came to a value
  // only after its second (a starved machine), the failure text.
  auto lines = [](const std::string& out) {
    return CountLines(out, "recovered from send on closed channel") + CountLines(out, "f");
  };
  std::string out;
  for (auto until = std::chrono::steady_clock::now() + 60s;;) {
    out = cap.Read();
    if (lines(out) >= kN || std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(5ms);
  }
  bus.Unsubscribe(closed);
  EXPECT_EQ(lines(cap.Read()), size_t{kN});
  EXPECT_GT(CountLines(out, "recovered from send on closed channel"), 0u);
}

// Publishers keep their own copy of the subscriber list; one that no longer
// matches must neither deliver to a removed subscriber nor keep its channel.
TEST(BusTest, UnsubscribedChannelIsReleasedAndNoLongerServed) {
  Bus<int> bus("f");
  auto ch = std::make_shared<utils::Chan<int>>(0);
  bus.Subscribe(ch);
  bus.Publish(1);  // this thread now holds the list
  EXPECT_EQ(*ch->RecvFor(5s), 1);
  bus.Unsubscribe(ch);
  EXPECT_EQ(ch.use_count(), 1);
  bus.Publish(2);
  EXPECT_FALSE(ch->RecvFor(50ms));
}

// The bus holds on to published values only while some subscriber may still
// get them.
TEST(BusTest, ValuesAreLetGoOnceEverySubscriberLeft) {
  Bus<std::shared_ptr<int>> bus("f");
  auto ch = std::make_shared<utils::Chan<std::shared_ptr<int>>>(0);
  auto value = std::make_shared<int>(7);
  bus.Subscribe(ch);
  for (int i = 0; i < 3; ++i) bus.Publish(value);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ch->RecvFor(5s));
  bus.Unsubscribe(ch);
  EXPECT_EQ(value.use_count(), 1);
  bus.Publish(value);  // nobody subscribed: not kept
  EXPECT_EQ(value.use_count(), 1);
}

// Subscriptions come and go while publishers run: each subscriber still sees
// every publisher's values in order, and nothing is delivered after it left.
TEST(BusTest, SubscribersComeAndGoWhilePublishing) {
  Bus<std::pair<int, int>> bus("f");
  std::atomic<bool> done{false};
  std::vector<std::jthread> pubs;
  for (int p = 0; p < 3; ++p)
    pubs.emplace_back([&, p] {
      for (int i = 0; !done.load(); ++i) {
        bus.Publish({p, i});
        if (i % 64 == 0) std::this_thread::yield();
      }
    });
  for (int round = 0; round < 20; ++round) {
    auto ch = std::make_shared<utils::Chan<std::pair<int, int>>>(0);
    bus.Subscribe(ch);
    std::vector<int> last(3, -1);
    for (int n = 0; n < 200; ++n) {
      auto v = ch->RecvFor(5s);
      ASSERT_TRUE(v);
      ASSERT_GT(v->second, last[v->first]) << "publisher " << v->first;
      last[v->first] = v->second;
    }
    bus.Unsubscribe(ch);
    EXPECT_FALSE(ch->TryRecv());
    ch->Close();
  }
  done = true;
}

TEST(BusTest, DoubleSubscriptionReceivesTwiceAndUnsubscribeRemovesOne) {
  Bus<int> bus("f");
  auto ch = std::make_shared<utils::Chan<int>>(0);
  bus.Subscribe(ch);
  bus.Subscribe(ch);
  bus.Publish(1);
  EXPECT_EQ(*ch->RecvFor(1s), 1);
  EXPECT_EQ(*ch->RecvFor(1s), 1);
  bus.Unsubscribe(ch);
  EXPECT_EQ(bus.SubscriberCount(), 1u);
  bus.Publish(2);
  EXPECT_EQ(*ch->RecvFor(1s), 2);
  EXPECT_FALSE(ch->RecvFor(50ms));
  bus.Unsubscribe(ch);
  bus.Unsubscribe(ch);  // not subscribed: nothing happens
  EXPECT_EQ(bus.SubscriberCount(), 0u);
  bus.Publish(3);
  bus.Subscribe(ch);
  bus.Publish(4);
  EXPECT_EQ(*ch->RecvFor(1s), 4);
  bus.Unsubscribe(ch);
}

std::string TagName(int i) {
  std::string s = "t";
  s += std::to_string(i);
  return s;
}

TEST(BusTest, TenDeepWriteQueueTakesBurstWithoutWaiting) {
  auto ch = std::make_shared<WriteChannel>(10);
  SubscribeWriteChannel(ch);
  for (int i = 0; i < 10; ++i) PublishWrite(model::WriteItemList{{TagName(i), "1"}});
  // nobody reads yet: the ten lists are all buffered well within a second
  auto deadline = std::chrono::steady_clock::now() + 500ms;
  while (ch->Size() < 10 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ch->Size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ((*ch->Recv())->at(0).TagId, TagName(i));
}

TEST(BusTest, ListPayloadIsSharedNotCopied) {
  auto ch = std::make_shared<COVDataChannel>(0);
  SubscribeCOVRecordChannel(ch);
  auto recs = model::MakeRecords({{"a", 192, "1", 1}});
  PublishCOVRecords(recs);
  auto got = ch->RecvFor(1s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->get(), recs.get());
  UnSubscribeCOVRecordChannel(ch);
  ch->Close();
}

}  // namespace
}  // namespace eventbus
