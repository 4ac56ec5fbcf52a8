#include "eventbus/eventbus.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "eventbus/internal/bus.h"
#include "tests/support/bustap.h"
#include "utils/runtime.h"
#include "utils/task.h"

namespace eventbus {
namespace {

using namespace std::chrono_literals;
using internal::Bus;
using testsupport::Recorder;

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

size_t CountLines(const std::string& out, const std::string& line) {
  size_t n = 0;
  for (size_t p = out.find(line + "\n"); p != std::string::npos; p = out.find(line + "\n", p + 1)) ++n;
  return n;
}

// The ways to subscribe a function; what holds for each is checked for each.
enum class Way { kTask, kBacklog, kPosted };
constexpr Way kWays[] = {Way::kTask, Way::kBacklog, Way::kPosted};

const char* Name(Way w) {
  switch (w) {
    case Way::kTask: return "delivery task";
    case Way::kBacklog: return "delivery task with a backlog";
    case Way::kPosted: return "posted to the loop";
  }
  return "?";
}

template <class T>
Subscription SubscribeBy(Bus<T>& bus, Way w, std::function<void(const T&)> fn) {
  switch (w) {
    case Way::kTask: return bus.Subscribe(std::move(fn));
    case Way::kBacklog: return bus.Subscribe(std::move(fn), 8);
    case Way::kPosted: return bus.Subscribe(std::move(fn), Posted{});
  }
  return {};
}

// Whether only `p` itself holds what it points to, within a second (a
// handler that has just called may still be finishing).
template <class T>
bool HeldOnlyHere(const std::shared_ptr<T>& p) {
  for (auto until = std::chrono::steady_clock::now() + 1s; p.use_count() > 1;) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// An ended subscription is no longer called and lets go of its function.
TEST(BusTest, CancelledSubscriptionIsReleasedAndNoLongerCalled) {
  for (Way w : kWays) {
    SCOPED_TRACE(Name(w));
    Bus<int> bus("f");
    Recorder<int> seen;
    auto captured = std::make_shared<int>(0);
    auto sub = SubscribeBy<int>(bus, w, [&seen, captured](const int& v) { seen.Add(v); });
    bus.Publish(1);
    ASSERT_TRUE(seen.WaitFor(1));
    sub.Cancel();
    EXPECT_EQ(bus.SubscriberCount(), 0u);
    EXPECT_TRUE(HeldOnlyHere(captured)) << captured.use_count();
    bus.Publish(2);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(seen.Values(), (std::vector<int>{1}));
  }
}

// The bus holds on to published values only while some subscriber may still
// get them.
TEST(BusTest, ValuesAreLetGoOnceEverySubscriberLeft) {
  for (Way w : kWays) {
    SCOPED_TRACE(Name(w));
    Bus<std::shared_ptr<int>> bus("f");
    auto value = std::make_shared<int>(7);
    Recorder<int> seen;
    auto sub = SubscribeBy<std::shared_ptr<int>>(bus, w, [&seen](const std::shared_ptr<int>& v) { seen.Add(*v); });
    for (int i = 0; i < 3; ++i) bus.Publish(value);
    ASSERT_TRUE(seen.WaitFor(3));
    sub.Cancel();
    EXPECT_TRUE(HeldOnlyHere(value)) << value.use_count();
    bus.Publish(value);  // nobody subscribed: not kept
    EXPECT_EQ(value.use_count(), 1);
  }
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
  for (int round = 0; round < 21; ++round) {
    const Way w = kWays[round % 3];
    SCOPED_TRACE(Name(w));
    Recorder<std::pair<int, int>> seen;
    auto sub = SubscribeBy<std::pair<int, int>>(bus, w, [&seen](const std::pair<int, int>& v) { seen.Add(v); });
    ASSERT_TRUE(seen.WaitFor(200));
    sub.Cancel();
    const size_t got = seen.Size();
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(seen.Size(), got) << "called after the subscription ended";
    std::vector<int> last(3, -1);
    for (const auto& [p, i] : seen.Values()) {
      ASSERT_GT(i, last[p]) << "publisher " << p;
      last[p] = i;
    }
  }
  done = true;
}

// One function subscribed twice is called twice; ending one subscription
// leaves the other, ending it again does nothing, and a subscriber gets
// nothing that was published before it subscribed.
TEST(BusTest, TwoSubscriptionsOfOneFunctionAreSeparate) {
  Bus<int> bus("f");
  Recorder<int> seen;
  auto fn = [&seen](const int& v) { seen.Add(v); };
  auto a = bus.Subscribe(fn);
  auto b = bus.Subscribe(fn, Posted{});
  bus.Publish(1);
  ASSERT_TRUE(seen.WaitFor(2));
  a.Cancel();
  EXPECT_EQ(bus.SubscriberCount(), 1u);
  bus.Publish(2);
  ASSERT_TRUE(seen.WaitFor(3));
  a.Cancel();  // ended already: nothing happens
  EXPECT_EQ(bus.SubscriberCount(), 1u);
  b.Cancel();
  EXPECT_EQ(bus.SubscriberCount(), 0u);
  bus.Publish(3);  // nobody subscribed: lost
  a = bus.Subscribe(fn);
  bus.Publish(4);
  ASSERT_TRUE(seen.WaitFor(4));
  std::this_thread::sleep_for(50ms);
  a.Cancel();
  EXPECT_EQ(seen.Values(), (std::vector<int>{1, 1, 2, 4}));
}

std::string TagName(int i) {
  std::string s = "t";
  s += std::to_string(i);
  return s;
}

// The write bus keeps a burst of ten lists for a subscriber with a backlog
// of ten while its call is busy, beyond their second.
TEST(BusTest, WriteBusBacklogTakesABurstDuringASlowCall) {
  ConsoleCapture cap;
  Recorder<std::string> seen;
  std::atomic<bool> release{false};
  auto sub = SubscribeWrite(
      [&](const model::WriteItemsPtr& items) {
        seen.Add(items->at(0).TagId);
        if (seen.Size() == 1) release.wait(false);
      },
      10);
  for (int i = 0; i <= 10; ++i) PublishWrite(model::WriteItemList{{TagName(i), "1"}});
  ASSERT_TRUE(seen.WaitFor(1));
  std::this_thread::sleep_for(1200ms);
  release = true;
  release.notify_all();
  ASSERT_TRUE(seen.WaitFor(11));
  sub.Cancel();
  std::vector<std::string> want;
  for (int i = 0; i <= 10; ++i) want.push_back(TagName(i));
  EXPECT_EQ(seen.Values(), want);
  EXPECT_EQ(CountLines(cap.Take(), "publish write data failure"), 0u);
}

// ---- subscriptions with a function ----

TEST(BusCallbackTest, OrderKeptUnderConcurrentPublishers) {
  Bus<std::pair<int, int>> bus("f");
  std::vector<int> last(4, -1);
  std::atomic<int> got{0}, out_of_order{0};
  auto sub = bus.Subscribe([&](const std::pair<int, int>& v) {
    if (v.second != last[v.first] + 1) ++out_of_order;
    last[v.first] = v.second;
    ++got;
  });
  constexpr int kPer = 3000;
  {
    std::vector<std::jthread> pubs;
    for (int p = 0; p < 4; ++p)
      pubs.emplace_back([&, p] {
        for (int i = 0; i < kPer; ++i) bus.Publish({p, i});
      });
  }
  for (auto until = std::chrono::steady_clock::now() + 10s; got < 4 * kPer && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  sub.Cancel();
  EXPECT_EQ(got.load(), 4 * kPer);
  EXPECT_EQ(out_of_order.load(), 0);
  EXPECT_EQ(bus.SubscriberCount(), 0u);
}

// A slow function misses the values it could not take within their second,
// each with the failure text; another subscriber misses nothing.
TEST(BusCallbackTest, SlowFunctionMissesOnlyItsOwnValues) {
  ConsoleCapture cap;
  Bus<int> bus("publish read data failure");
  Recorder<int> slow, live;
  auto s1 = bus.Subscribe([&](const int& v) {
    slow.Add(v);
    if (v == 0) std::this_thread::sleep_for(1500ms);
  });
  auto s2 = bus.Subscribe([&](const int& v) { live.Add(v); });
  for (int i = 0; i < 4; ++i) bus.Publish(i);
  ASSERT_TRUE(live.WaitFor(4, 500ms));
  EXPECT_EQ(live.Values(), (std::vector<int>{0, 1, 2, 3}));
  std::this_thread::sleep_for(1300ms);  // the slow call returns, 1..3 have expired
  bus.Publish(4);
  ASSERT_TRUE(slow.WaitFor(2));
  s1.Cancel();
  s2.Cancel();
  EXPECT_EQ(slow.Values(), (std::vector<int>{0, 4}));
  EXPECT_EQ(CountLines(cap.Take(), "publish read data failure"), 3u);
}

// With a backlog a burst that comes during a slow call is held, up to the
// backlog; beyond it values are missed once their second is up.
TEST(BusCallbackTest, BacklogHoldsABurstDuringASlowCall) {
  struct Case {
    int burst;
    size_t backlog;
    size_t delivered;
  };
  for (const Case& c : {Case{8, 8, 9}, Case{12, 8, 9}, Case{3, 1, 2}}) {
    ConsoleCapture cap;
    Bus<int> bus("f");
    Recorder<int> seen;
    auto sub = bus.Subscribe(
        [&](const int& v) {
          seen.Add(v);
          if (v == 0) std::this_thread::sleep_for(1300ms);
        },
        c.backlog);
    for (int i = 0; i <= c.burst; ++i) bus.Publish(i);
    ASSERT_TRUE(seen.WaitFor(c.delivered)) << c.burst;
    std::this_thread::sleep_for(50ms);
    sub.Cancel();
    std::vector<int> want;
    for (int i = 0; i < static_cast<int>(c.delivered); ++i) want.push_back(i);
    EXPECT_EQ(seen.Values(), want) << c.burst << "/" << c.backlog;
    EXPECT_EQ(CountLines(cap.Take(), "f"), static_cast<size_t>(c.burst + 1) - c.delivered);
  }
}

// Cancelling waits for a running call; none follows.
TEST(BusCallbackTest, CancelWaitsForARunningCallAndEndsTheCalls) {
  Bus<int> bus("f");
  std::atomic<bool> in_call{false}, call_done{false};
  std::atomic<int> calls{0};
  auto sub = bus.Subscribe([&](const int&) {
    ++calls;
    in_call = true;
    std::this_thread::sleep_for(200ms);
    call_done = true;
  });
  bus.Publish(1);
  while (!in_call) std::this_thread::sleep_for(1ms);
  bus.Publish(2);
  sub.Cancel();
  EXPECT_TRUE(call_done.load());
  const int after = calls.load();
  bus.Publish(3);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls.load(), after);
  EXPECT_LE(after, 2);
  EXPECT_FALSE(sub.Active());
}

// A function may end its own subscription, and subscribe or unsubscribe
// others on the same bus, while another thread cancels it.
TEST(BusCallbackTest, FunctionEndsItsOwnSubscription) {
  Bus<int> bus("f");
  Recorder<int> seen;
  Subscription sub;
  std::mutex mu;
  sub = bus.Subscribe([&](const int& v) {
    seen.Add(v);
    if (v == 2) {
      std::lock_guard lk(mu);
      sub.Cancel();
    }
  });
  for (int i = 1; i <= 4; ++i) bus.Publish(i);
  ASSERT_TRUE(seen.WaitFor(2));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(seen.Values(), (std::vector<int>{1, 2}));
  EXPECT_EQ(bus.SubscriberCount(), 0u);

  Recorder<int> other;
  Subscription inner;
  std::atomic<bool> cancelled{false};
  auto outer = bus.Subscribe([&](const int& v) {
    if (v == 1) inner = bus.Subscribe([&](const int& w) { other.Add(w); });
    if (v == 3) {
      inner.Cancel();
      cancelled = true;
    }
  });
  bus.Publish(1);
  while (bus.SubscriberCount() < 2) std::this_thread::sleep_for(1ms);
  bus.Publish(2);
  bus.Publish(3);
  while (!cancelled) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(bus.SubscriberCount(), 1u);
  bus.Publish(4);
  std::this_thread::sleep_for(50ms);
  outer.Cancel();
  auto got = other.Values();
  ASSERT_LE(got.size(), 2u);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], static_cast<int>(i) + 2);
}

// An exception leaves a panic record and the next value is still delivered.
TEST(BusCallbackTest, ThrowingFunctionKeepsItsSubscription) {
  char dir[] = "/tmp/bus-fatal.XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::string saved = utils::FatalLogPath();
  utils::SetFatalLogPath(std::string(dir) + "/fatal.log");
  Bus<int> bus("f");
  Recorder<int> seen;
  auto sub = bus.Subscribe([&](const int& v) {
    seen.Add(v);
    if (v == 1) throw std::runtime_error("bad value");
  });
  bus.Publish(1);
  bus.Publish(2);
  EXPECT_TRUE(seen.WaitFor(2));
  sub.Cancel();
  utils::SetFatalLogPath(saved);
  std::ifstream in(std::string(dir) + "/fatal.log");
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_NE(ss.str().find("bad value"), std::string::npos);
  std::remove((std::string(dir) + "/fatal.log").c_str());
  rmdir(dir);
}

TEST(BusCallbackTest, ProcessBusesTakeFunctions) {
  Recorder<model::RecordsPtr> seen;
  auto sub = SubscribeCOVRecords([&](const model::RecordsPtr& r) { seen.Add(r); });
  auto recs = model::MakeRecords({{"a", 192, "1", 1}});
  PublishCOVRecords(recs);
  ASSERT_TRUE(seen.WaitFor(1));
  EXPECT_EQ(seen.Values()[0].get(), recs.get());
}

// A call that hangs holds no more of the bus than its backlog: what is past
// its second is let go (and reported once the call returns), while the
// backlog keeps what had room.
TEST(BusCallbackTest, AHangingCallHoldsOnlyItsBacklog) {
  struct Case {
    size_t backlog;
    long held;  // copies of the value the bus holds while the call hangs
    size_t delivered;
  };
  for (const Case& c : {Case{0, 0, 1}, Case{100, 100, 101}}) {
    ConsoleCapture cap;
    Bus<std::shared_ptr<int>> bus("f");
    auto value = std::make_shared<int>(1);
    std::atomic<bool> release{false};
    std::atomic<size_t> values_seen{0}, fresh_seen{0};
    auto sub = bus.Subscribe(
        [&](const std::shared_ptr<int>& v) {
          if (v == value) {
            if (values_seen++ == 0) release.wait(false);
          } else {
            ++fresh_seen;
          }
        },
        c.backlog);
    constexpr int kValues = 256;  // four whole blocks of the log
    for (int i = 0; i < kValues; ++i) bus.Publish(value);
    std::this_thread::sleep_for(1200ms);
    // the next block makes the bus catch up for the hanging call
    for (int i = 0; i < 10; ++i) bus.Publish(std::make_shared<int>(2));
    // the test's own and the hanging call's copy, and the backlog
    EXPECT_EQ(value.use_count(), 2 + c.held) << c.backlog;
    release = true;
    release.notify_all();
    for (auto until = std::chrono::steady_clock::now() + 5s; fresh_seen < 10 && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(1ms);
    sub.Cancel();
    EXPECT_EQ(fresh_seen.load(), 10u);
    EXPECT_EQ(values_seen.load(), c.delivered);
    EXPECT_EQ(CountLines(cap.Take(), "f"), kValues - c.delivered);
  }
}

// ---- subscriptions by posted handler ----

// An executor of the test's own, run by one thread, that a test can hold up.
struct Executor {
  boost::asio::io_context ctx;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{ctx.get_executor()};
  std::atomic<std::thread::id> runner{};
  std::jthread thread{[this] {
    runner = std::this_thread::get_id();
    ctx.run();
  }};
  ~Executor() {
    guard.reset();
    ctx.stop();
  }
  void HoldFor(std::chrono::milliseconds d) {
    std::atomic<bool> in{false};
    boost::asio::post(ctx, [&in, d] {
      in = true;
      std::this_thread::sleep_for(d);
    });
    while (!in) std::this_thread::sleep_for(1ms);
  }
};

// Calls come on the executor, in publication order per publisher, never two
// at once, and the publishers never wait for them.
TEST(BusPostedTest, OrderKeptOnTheExecutorUnderConcurrentPublishers) {
  Executor ex;
  Bus<std::pair<int, int>> bus("f");
  std::vector<int> last(4, -1);
  std::atomic<int> got{0}, out_of_order{0}, elsewhere{0}, inside{0}, overlapped{0};
  auto sub = bus.Subscribe(
      [&](const std::pair<int, int>& v) {
        if (inside++ != 0) ++overlapped;
        if (std::this_thread::get_id() != ex.runner.load()) ++elsewhere;
        if (v.second != last[v.first] + 1) ++out_of_order;
        last[v.first] = v.second;
        ++got;
        --inside;
      },
      Posted{ex.ctx.get_executor()});
  constexpr int kPer = 3000;
  {
    std::vector<std::jthread> pubs;
    for (int p = 0; p < 4; ++p)
      pubs.emplace_back([&, p] {
        for (int i = 0; i < kPer; ++i) bus.Publish({p, i});
      });
  }
  for (auto until = std::chrono::steady_clock::now() + 10s; got < 4 * kPer && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  sub.Cancel();
  EXPECT_EQ(got.load(), 4 * kPer);
  EXPECT_EQ(out_of_order.load(), 0);
  EXPECT_EQ(elsewhere.load(), 0);
  EXPECT_EQ(overlapped.load(), 0);
  EXPECT_EQ(bus.SubscriberCount(), 0u);
}

// An executor held up past a value's second makes that subscriber miss it,
// with the failure text; a subscriber elsewhere misses nothing, and what the
// held-up one can no longer take is let go meanwhile.
TEST(BusPostedTest, AHeldUpExecutorMissesOnlyItsOwnValuesAndHoldsNone) {
  ConsoleCapture cap;
  Executor ex;
  Bus<std::shared_ptr<int>> bus("publish read data failure");
  Recorder<int> held, live;
  auto s1 = bus.Subscribe([&](const std::shared_ptr<int>& v) { held.Add(*v); }, Posted{ex.ctx.get_executor()});
  auto s2 = bus.Subscribe([&](const std::shared_ptr<int>& v) { live.Add(*v); });
  ex.HoldFor(1500ms);
  auto value = std::make_shared<int>(0);
  constexpr int kValues = 256;  // four whole blocks of the log
  for (int i = 0; i < kValues; ++i) bus.Publish(value);
  ASSERT_TRUE(live.WaitFor(kValues));
  std::this_thread::sleep_for(1100ms);
  // the next block makes the bus let go of what the held-up one missed
  for (int i = 1; i <= 64; ++i) bus.Publish(std::make_shared<int>(i));
  ASSERT_TRUE(live.WaitFor(kValues + 64, 200ms));
  EXPECT_EQ(value.use_count(), 1);  // while the executor is still held
  ASSERT_TRUE(held.WaitFor(64));
  s1.Cancel();
  s2.Cancel();
  auto got = held.Values();
  ASSERT_EQ(got.size(), 64u);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(got[i], i + 1);
  EXPECT_EQ(CountLines(cap.Take(), "publish read data failure"), static_cast<size_t>(kValues));
}

// Cancelling waits for a running call and no call follows, also from a
// handler still queued; a function may end its own subscription.
TEST(BusPostedTest, CancelWaitsForARunningCallAndEndsTheCalls) {
  Executor ex;
  Bus<int> bus("f");
  std::atomic<bool> in_call{false}, call_done{false};
  std::atomic<int> calls{0};
  auto sub = bus.Subscribe(
      [&](const int&) {
        ++calls;
        in_call = true;
        std::this_thread::sleep_for(200ms);
        call_done = true;
      },
      Posted{ex.ctx.get_executor()});
  bus.Publish(1);
  while (!in_call) std::this_thread::sleep_for(1ms);
  bus.Publish(2);
  sub.Cancel();
  EXPECT_TRUE(call_done.load());
  const int after = calls.load();
  bus.Publish(3);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(calls.load(), after);
  EXPECT_LE(after, 2);

  Recorder<int> seen;
  Subscription own;
  std::mutex mu;
  {
    std::lock_guard lk(mu);
    own = bus.Subscribe(
        [&](const int& v) {
          seen.Add(v);
          if (v == 2) {
            std::lock_guard lk(mu);
            own.Cancel();
          }
        },
        Posted{ex.ctx.get_executor()});
  }
  for (int i = 1; i <= 4; ++i) bus.Publish(i);
  ASSERT_TRUE(seen.WaitFor(2));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(seen.Values(), (std::vector<int>{1, 2}));
  EXPECT_EQ(bus.SubscriberCount(), 0u);

  // A handler queued behind a held-up executor finds the subscription ended.
  std::atomic<int> late{0};
  auto queued = bus.Subscribe([&](const int&) { ++late; }, Posted{ex.ctx.get_executor()});
  ex.HoldFor(200ms);
  bus.Publish(5);
  queued.Cancel();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(late.load(), 0);
}

// A throwing function leaves a panic record under the subscription's name
// and keeps its subscription; the process buses deliver on the loop.
TEST(BusPostedTest, ThrowingFunctionKeepsItsSubscriptionAndProcessBusesUseTheLoop) {
  char dir[] = "/tmp/bus-fatal.XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::string saved = utils::FatalLogPath();
  utils::SetFatalLogPath(std::string(dir) + "/fatal.log");
  Recorder<int> seen;
  {
    Bus<int> bus("f");
    auto sub = bus.Subscribe(
        [&](const int& v) {
          seen.Add(v);
          if (v == 1) throw std::runtime_error("bad posted value");
        },
        Posted{}, "posted-sub");
    bus.Publish(1);
    bus.Publish(2);
    EXPECT_TRUE(seen.WaitFor(2));
  }
  utils::SetFatalLogPath(saved);
  std::ifstream in(std::string(dir) + "/fatal.log");
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_NE(ss.str().find("posted-sub: bad posted value"), std::string::npos) << ss.str();
  std::remove((std::string(dir) + "/fatal.log").c_str());
  rmdir(dir);

  Recorder<model::RecordsPtr> recs;
  std::atomic<bool> on_loop{false};
  auto sub = SubscribeCOVRecords(
      [&](const model::RecordsPtr& r) {
        on_loop = utils::OnLoopThread();
        recs.Add(r);
      },
      Posted{});
  auto batch = model::MakeRecords({{"a", 192, "1", 1}});
  PublishCOVRecords(batch);
  ASSERT_TRUE(recs.WaitFor(1));
  EXPECT_EQ(recs.Values()[0].get(), batch.get());
  EXPECT_TRUE(on_loop.load());
}

}  // namespace
}  // namespace eventbus
