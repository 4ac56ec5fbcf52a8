#include "utils/runtime.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/loopback.h"
#include "tests/support/timescale.h"
#include "utils/every.h"
#include "utils/files.h"
#include "utils/lane.h"
#include "utils/task.h"

namespace utils {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

using testsupport::ThreadCount;
using testsupport::WaitFor;

// A job of a component of its own (a lane used once) of kind `kind`.
void Post(std::function<void()> job, std::string name = "work", Kind kind = Kind::Core) {
  Lane(std::move(name), kind).Post(std::move(job));
}

// The runtime again with `s`, for the length of one test; the settings from
// the environment come back after it.
struct RuntimeWith {
  explicit RuntimeWith(const RuntimeSettings& s) {
    StopRuntime();
    EXPECT_TRUE(StartRuntime(s));
  }
  ~RuntimeWith() {
    StopRuntime();
    StartRuntime(RuntimeSettingsFromEnv());
  }
};

TEST(RuntimeSettingsTest, FromEnvironment) {
  struct Case {
    const char *loop, *workers;
    int want_loop, want_workers;
    bool err;
  } cases[] = {{nullptr, nullptr, 1, 2, false}, {"3", "5", 3, 5, false}, {"", "", 1, 2, false},
               {"0", "2", 1, 2, true},          {"x", "1", 1, 1, true},  {"2", "65", 2, 2, true},
               {"1", "-1", 1, 2, true},         {"4x", "3", 1, 3, true}};
  for (const auto& c : cases) {
    c.loop ? setenv("GW_LOOP_THREADS", c.loop, 1) : unsetenv("GW_LOOP_THREADS");
    c.workers ? setenv("GW_WORKERS", c.workers, 1) : unsetenv("GW_WORKERS");
    std::string err;
    RuntimeSettings s = RuntimeSettingsFromEnv(&err);
    EXPECT_EQ(s.loop_threads, c.want_loop) << (c.loop ? c.loop : "-");
    EXPECT_EQ(s.workers, c.want_workers) << (c.workers ? c.workers : "-");
    EXPECT_EQ(!err.empty(), c.err) << err;
  }
  setenv("GW_LOOP_THREADS", "0", 1);
  std::string err;
  RuntimeSettingsFromEnv(&err);
  EXPECT_EQ(err, "GW_LOOP_THREADS=0 is not a thread count from 1 to 64, using 1");
  unsetenv("GW_LOOP_THREADS");

  // The executor's cap: 8..1024 (fewer cannot leave every kind a thread),
  // never below the core.
  struct Cap {
    const char *workers, *max;
    int want_max;
    bool err;
  } caps[] = {{nullptr, nullptr, 256, false}, {nullptr, "200", 200, false}, {"10", "8", 10, false},
              {nullptr, "8", 8, false},       {nullptr, "7", 256, true},    {nullptr, "1", 256, true},
              {nullptr, "0", 256, true},      {nullptr, "1025", 256, true}, {nullptr, "8x", 256, true}};
  for (const auto& c : caps) {
    c.workers ? setenv("GW_WORKERS", c.workers, 1) : unsetenv("GW_WORKERS");
    c.max ? setenv("GW_WORKERS_MAX", c.max, 1) : unsetenv("GW_WORKERS_MAX");
    RuntimeSettings s = RuntimeSettingsFromEnv(&err);
    EXPECT_EQ(s.max_workers, c.want_max) << (c.max ? c.max : "-");
    EXPECT_EQ(!err.empty(), c.err) << err;
  }
  setenv("GW_WORKERS_MAX", "4", 1);
  RuntimeSettingsFromEnv(&err);
  EXPECT_NE(err.find("GW_WORKERS_MAX=4 is not a thread count from 8 to 1024 (fewer cannot leave a thread"),
            std::string::npos)
      << err;
  unsetenv("GW_WORKERS");
  unsetenv("GW_WORKERS_MAX");
}

TEST(RuntimeTest, BodiesRunWhereTheCallerSays) {
  std::promise<std::pair<bool, bool>> on_loop, on_workers;
  auto a = Every(
      5ms,
      [&, once = std::make_shared<std::once_flag>()] {
        std::call_once(*once, [&] { on_loop.set_value({OnLoopThread(), OnWorkerThread()}); });
      },
      "loop body", RunOn::Loop);
  auto b = Every(
      5ms,
      [&, once = std::make_shared<std::once_flag>()] {
        std::call_once(*once, [&] { on_workers.set_value({OnLoopThread(), OnWorkerThread()}); });
      },
      "worker body", Kind::Core);
  EXPECT_EQ(on_loop.get_future().get(), std::make_pair(true, false));
  EXPECT_EQ(on_workers.get_future().get(), std::make_pair(false, true));
  EXPECT_FALSE(OnLoopThread());
  EXPECT_FALSE(OnWorkerThread());
  ASSERT_TRUE(RunningRuntime().has_value());
  EXPECT_FALSE(StartRuntime(RuntimeSettings{}));  // already running
}

TEST(RuntimeTest, ThreadsDoNotGrowWithTickersAndTimers) {
  // (a loaded machine may hold a job back for a few milliseconds: no thread
  // is started for that here)
  RuntimeSettings s;
  s.grow_after = 200ms;
  RuntimeWith rt(s);
  // warm the runtime up first: its own threads are counted once
  {
    auto warm = Every(
        1ms, [] {}, "warm", RunOn::Loop);
  }
  Post([] {});
  const size_t before = ThreadCount();
  std::atomic<int> ticks{0}, fired{0};
  std::vector<EveryHandle> tickers;
  std::vector<std::unique_ptr<Timer>> timers;
  for (int i = 0; i < 300; ++i) {
    const auto period = std::chrono::milliseconds(5 + i % 7);
    tickers.push_back(i % 2 ? Every(
                                  period, [&] { ++ticks; }, "t", RunOn::Loop)
                            : Every(
                                  period, [&] { ++ticks; }, "t", Kind::Core));
    timers.push_back(std::make_unique<Timer>());
    if (i % 2)
      timers.back()->Arm(
          std::chrono::milliseconds(i % 20), [&] { ++fired; }, "one-shot", RunOn::Loop);
    else
      timers.back()->Arm(
          std::chrono::milliseconds(i % 20), [&] { ++fired; }, "one-shot", Kind::Core);
  }
  EXPECT_EQ(ThreadCount(), before);
  ASSERT_TRUE(WaitFor([&] { return fired.load() == 300 && ticks.load() >= 3000; })) << fired << " " << ticks;
  EXPECT_EQ(ThreadCount(), before);
  for (auto& t : timers) EXPECT_FALSE(t->Pending());
  tickers.clear();
  int after = ticks;
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(ticks.load(), after);
}

TEST(RuntimeTest, BlockingBodyOnWorkersNeverHoldsUpTheLoop) {
  std::atomic<bool> blocking{false};
  std::atomic<int> loop_ticks{0};
  auto slow = Every(
      5ms,
      [&] {
        blocking = true;
        std::this_thread::sleep_for(300ms);
        blocking = false;
      },
      "slow", Kind::Core);
  ASSERT_TRUE(WaitFor([&] { return blocking.load(); }));
  int at_start = loop_ticks;
  auto fast = Every(
      10ms, [&] { ++loop_ticks; }, "fast", RunOn::Loop);
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(blocking.load());  // still inside the slow call
  EXPECT_GE(loop_ticks.load() - at_start, 5);
}

TEST(RuntimeTest, StopWaitsForTheRunningCallOnly) {
  // Stop returns after the running call returned (its captures are safe to
  // free), never waits for a next tick, and is safe from inside the call.
  for (bool on_loop : {true, false}) {
    auto every = [on_loop](std::chrono::milliseconds d, std::function<void()> f, std::string name) {
      return on_loop ? Every(d, std::move(f), std::move(name), RunOn::Loop)
                     : Every(d, std::move(f), std::move(name), Kind::Core);
    };
    std::atomic<bool> inside{false}, finished{false};
    auto h = every(
        5ms,
        [&] {
          if (finished) return;
          inside = true;
          std::this_thread::sleep_for(100ms);
          finished = true;
        },
        "stop test");
    ASSERT_TRUE(WaitFor([&] { return inside.load(); }));
    h.Stop();
    EXPECT_TRUE(finished.load());
    EXPECT_FALSE(h.Running());

    auto idle = every(
        std::chrono::hours(1), [] {}, "idle");
    auto t0 = clock::now();
    idle.Stop();
    EXPECT_LT(clock::now() - t0, 1s);
  }

  // Stop and re-arm from the call itself
  std::atomic<int> calls{0};
  EveryHandle self;
  std::mutex mu;
  {
    std::lock_guard lk(mu);
    self = Every(
        2ms,
        [&] {
          ++calls;
          std::lock_guard lk(mu);
          self.Stop();
        },
        "self stop", Kind::Core);
  }
  ASSERT_TRUE(WaitFor([&] { return calls.load() == 1; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(calls.load(), 1);
  {
    std::lock_guard lk(mu);
    EXPECT_FALSE(self.Running());
  }

  Timer chain;
  std::atomic<int> links{0};
  std::function<void()> next = [&] {
    if (++links < 5) chain.Arm(1ms, next, "chain", RunOn::Loop);
  };
  chain.Arm(1ms, next, "chain", RunOn::Loop);
  ASSERT_TRUE(WaitFor([&] { return links.load() == 5; }));
  EXPECT_TRUE(WaitFor([&] { return !chain.Pending(); }));

  // Stop wins over a re-arm from the call it waits for
  Timer retry;
  std::atomic<int> attempts{0};
  std::atomic<bool> in_attempt{false};
  std::function<void()> attempt = [&] {
    ++attempts;
    in_attempt = true;
    std::this_thread::sleep_for(50ms);
    retry.Arm(1ms, attempt, "retry", Kind::Core);
  };
  retry.Arm(0ms, attempt, "retry", Kind::Core);
  ASSERT_TRUE(WaitFor([&] { return in_attempt.load(); }));
  retry.Stop();
  int n = attempts;
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(attempts.load(), n);
  EXPECT_FALSE(retry.Pending());
}

TEST(RuntimeTest, ThrowingHandlerLeavesRecordAndLoopRunsOn) {
  char t[] = "/tmp/gwrtXXXXXX";
  std::string dir = mkdtemp(t);
  SetFatalLogPath(dir + "/fatal.log");
  boost::asio::post(Loop(), [] { throw std::runtime_error("handler boom"); });
  Post([] { throw std::runtime_error("job boom"); }, "job");
  std::promise<bool> after_loop, after_work;
  boost::asio::post(Loop(), [&] { after_loop.set_value(true); });
  Post([&] { after_work.set_value(true); });
  EXPECT_TRUE(after_loop.get_future().get());
  EXPECT_TRUE(after_work.get_future().get());
  Timer throwing;
  throwing.Arm(
      1ms, [] { throw std::runtime_error("timer boom"); }, "boom timer", RunOn::Loop);
  ASSERT_TRUE(WaitFor([&] { return !throwing.Pending(); }));
  std::string s;
  ASSERT_TRUE(WaitFor([&] {
    s.clear();
    ReadAll(dir + "/fatal.log", s);
    return s.find("boom timer: timer boom") != std::string::npos;
  })) << s;
  EXPECT_NE(s.find("gw-loop: handler boom"), std::string::npos) << s;
  EXPECT_NE(s.find("job: job boom"), std::string::npos) << s;
  std::filesystem::remove_all(dir);
}

// A gate that jobs wait at until it opens: asleep (Wait) or computing all
// the while (Spin).
struct Gate {
  std::promise<void> p;
  std::shared_future<void> f = p.get_future().share();
  std::atomic<bool> open{false};
  void Wait() const { f.wait(); }
  void Spin() const {
    while (!open.load(std::memory_order_relaxed)) {
    }
  }
  void Open() {
    open = true;
    p.set_value();
  }
};

// Computes for `d`.
void Compute(std::chrono::milliseconds d) {
  const auto end = clock::now() + d;
  while (clock::now() < end) {
  }
}

// Threads on one CPU that compute there while On runs a function on it,
// and sleep otherwise.
class Crowd {
 public:
  explicit Crowd(int n) {
    cpu_set_t all;
    ::pthread_getaffinity_np(::pthread_self(), sizeof all, &all);
    int cpu = 0;
    while (cpu < CPU_SETSIZE - 1 && !CPU_ISSET(cpu, &all)) ++cpu;
    CPU_ZERO(&one_);
    CPU_SET(cpu, &one_);
    for (int i = 0; i < n; ++i)
      threads_.emplace_back([this] {
        ::pthread_setaffinity_np(::pthread_self(), sizeof one_, &one_);
        for (;;) {
          busy_.wait(false);
          if (end_) return;
          while (busy_.load(std::memory_order_relaxed) && !end_.load(std::memory_order_relaxed)) {
          }
        }
      });
  }
  ~Crowd() {
    end_ = true;
    busy_ = true;
    busy_.notify_all();
    for (auto& t : threads_) t.join();
  }
  // Runs `f` on the crowd's CPU while the crowd computes there; the calling
  // thread has its own CPUs back after.
  void On(const std::function<void()>& f) {
    cpu_set_t all;
    ::pthread_getaffinity_np(::pthread_self(), sizeof all, &all);
    ::pthread_setaffinity_np(::pthread_self(), sizeof one_, &one_);
    busy_ = true;
    busy_.notify_all();
    f();
    busy_ = false;
    ::pthread_setaffinity_np(::pthread_self(), sizeof all, &all);
  }

 private:
  cpu_set_t one_;
  std::atomic<bool> busy_{false}, end_{false};
  std::vector<std::thread> threads_;
};

TEST(WorkExecutorTest, GrowsWhileJobsWaitUpToTheCapAndShrinksWhenIdle) {
  RuntimeSettings s;
  s.workers = 2;
  s.max_workers = 6;
  s.grow_after = 5ms;
  s.idle_end = 300ms;
  RuntimeWith rt(s);
  // (the stuck jobs wait on a peer: they hold no place of the Core share)
  Post([] {});
  ASSERT_TRUE(WaitFor([] { return WorkerThreads() == 2; }));
  const size_t at_rest = ThreadCount();

  // Two jobs stuck on a dead peer: a third job still runs, on a new thread.
  Gate stuck;
  std::atomic<int> inside{0};
  for (int i = 0; i < 2; ++i) Post([&] { ++inside, stuck.Wait(); }, "stuck");
  ASSERT_TRUE(WaitFor([&] { return inside.load() == 2; }));
  std::promise<void> quick;
  auto t0 = clock::now();
  Post([&] { quick.set_value(); }, "quick");
  ASSERT_EQ(quick.get_future().wait_for(2s), std::future_status::ready);
  EXPECT_LT(clock::now() - t0, 1s);
  EXPECT_GE(WorkerThreads(), 3);  // (one more may have been on its way)

  // Never beyond the cap, however many jobs are stuck; the rest wait, and
  // an ERROR names the kind that waits.
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 10; ++i) Post([&] { ++inside, stuck.Wait(); }, "stuck");
  ASSERT_TRUE(WaitFor([&] { return inside.load() == 6; }));
  std::this_thread::sleep_for(100ms);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(inside.load(), 6);
  EXPECT_EQ(WorkerThreads(), 6);
  EXPECT_EQ(ThreadCount(), at_rest + 4);
  EXPECT_NE(out.find("the blocking executor is at its cap of 6 threads (GW_WORKERS_MAX): lanes of core wait"),
            std::string::npos)
      << out;

  // The peer comes back: every job runs, and the extra threads end though
  // jobs still come now and then (the core takes them).
  stuck.Open();
  ASSERT_TRUE(WaitFor([&] { return inside.load() == 12; }));
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    while (trickling) {
      Post([] {});
      std::this_thread::sleep_for(20ms);
    }
  });
  EXPECT_TRUE(WaitFor([] { return WorkerThreads() == 2; }));
  EXPECT_TRUE(WaitFor([&] { return ThreadCount() == at_rest + 1; })) << ThreadCount() << " " << at_rest;
  trickling = false;
  trickle.join();
}

// Descriptors the process holds open now.
size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The executor's threads hold no descriptor, however many there are: the
// process's limit (1024 on many boards) stays for the components' sockets
// and files.
TEST(WorkExecutorTest, ThreadsHoldNoDescriptors) {
  RuntimeSettings s;
  s.workers = 2;
  s.max_workers = 128;
  s.grow_after = 5ms;
  RuntimeWith rt(s);
  Gate stuck;
  std::atomic<int> inside{0}, done{0};
  const auto stick = [&](int from, int to) {
    for (int i = from; i < to; ++i)
      Post(
          [&] {
            ++inside;
            stuck.Wait();
            ++done;
          },
          "stuck " + std::to_string(i));
    return WaitFor([&] { return inside.load() == to; }, 20s);
  };
  // A few threads first: the loop's own descriptors (its timers) are made.
  ASSERT_TRUE(stick(0, 4));
  const size_t before = OpenDescriptors();
  const int threads = WorkerThreads();
  ASSERT_TRUE(stick(4, 100)) << inside.load();
  EXPECT_GE(WorkerThreads(), threads + 96);
  EXPECT_LE(OpenDescriptors(), before + 1);  // (a look of the watch may have a file open)
  stuck.Open();
  ASSERT_TRUE(WaitFor([&] { return done.load() == 100; }));
}

TEST(WorkExecutorTest, BusyButMovingJobsStartNoThread) {
  // Short jobs that come steadily keep the core busy now and then, but no
  // lane waits long for a turn: no thread is started for them. (A sanitizer
  // build on a loaded machine holds a thread up for some hundreds of ms now
  // and then: a wait counts as long only later there, and the jobs come for
  // as many times longer, twice `grow_after` in every build, so that an
  // executor that grows for them has the time to.)
  RuntimeSettings s;
  s.workers = 2;
  s.grow_after = testsupport::Scaled(200ms);
  RuntimeWith rt(s);
  std::atomic<int> done{0};
  const int jobs = 2000 * testsupport::kTimeScale;  // one each 200 us
  const auto start = clock::now();
  for (int i = 0; i < jobs; ++i) {
    std::this_thread::sleep_until(start + i * 200us);
    Post([&] { std::this_thread::sleep_for(50us), ++done; });
  }
  ASSERT_TRUE(WaitFor([&] { return done.load() == jobs; }, 20s));
  EXPECT_EQ(WorkerThreads(), 2);
}

TEST(LaneTest, RunsItsJobsOneAtATimeInOrder) {
  Lane lane("order", Kind::Core);
  constexpr int kProducers = 4, kJobs = 2000;
  std::atomic<int> running{0}, most{0};
  std::vector<int> last(kProducers, -1);
  std::atomic<bool> in_order{true};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kJobs; ++i) {
        lane.Post([&, p, i] {
          int now = ++running;
          int m = most.load();
          while (now > m && !most.compare_exchange_weak(m, now)) {
          }
          if (last[p] != i - 1) in_order = false;
          last[p] = i;
          --running;
        });
      }
    });
  }
  for (auto& t : producers) t.join();
  lane.Drain();
  EXPECT_EQ(most.load(), 1);
  EXPECT_TRUE(in_order.load());
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(last[p], kJobs - 1);
}

TEST(LaneTest, AStalledLaneHoldsOnlyItsOwnJobs) {
  // Two storages whose database never answers, each in its own lane: the
  // other lanes' jobs and plain jobs go on at once, and the stalled lanes'
  // later jobs wait behind their own first job only.
  Lane dead1("dead 1", Kind::Storage), dead2("dead 2", Kind::Storage), healthy("healthy", Kind::Storage);
  Gate peer;
  std::atomic<int> dead_done{0};
  for (Lane* l : {&dead1, &dead2}) {
    l->Post([&] { peer.Wait(); });
    l->Post([&] { ++dead_done; });
  }
  std::atomic<int> healthy_done{0}, plain_done{0};
  for (int i = 0; i < 50; ++i) {
    healthy.Post([&] { ++healthy_done; });
    Post([&] { ++plain_done; });
  }
  EXPECT_TRUE(WaitFor([&] { return healthy_done.load() == 50 && plain_done.load() == 50; }, 2s));
  EXPECT_EQ(dead_done.load(), 0);
  // A lane's own job that throws leaves the lane going.
  healthy.Post([] { throw std::runtime_error("lane boom"); });
  healthy.Post([&] { ++healthy_done; });
  healthy.Drain();
  EXPECT_EQ(healthy_done.load(), 51);
  peer.Open();
  dead1.Drain();
  dead2.Drain();
  EXPECT_EQ(dead_done.load(), 2);
}

TEST(LaneTest, DrainFromTheLaneItselfReturns) {
  Lane lane("self", Kind::Core);
  std::promise<void> ran;
  lane.Post([&] {
    lane.Drain();
    ran.set_value();
  });
  EXPECT_EQ(ran.get_future().wait_for(2s), std::future_status::ready);
}

}  // namespace
}  // namespace utils

namespace utils {
namespace {

// The executor serves lanes in turn: with one thread, a lane with a long
// backlog runs one job and then lets the other lane's job through.
TEST(FairExecutorTest, LanesTakeTurnsWhateverTheirBacklogs) {
  RuntimeSettings s;
  s.workers = 1;
  s.max_workers = 1;
  RuntimeWith rt(s);
  Lane busy("busy", Kind::Scripts), other("other", Kind::Scripts);
  std::atomic<int> busy_done{0};
  Gate first;
  busy.Post([&] { first.Wait(); });
  for (int i = 0; i < 1000; ++i)
    busy.Post([&] {
      std::this_thread::sleep_for(1ms);
      ++busy_done;
    });
  std::promise<int> seen;  // busy jobs run before the other lane's
  other.Post([&] { seen.set_value(busy_done.load()); });
  first.Open();
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
  EXPECT_LE(f.get(), 1);
  // A kind of its own is served in turn with the other kinds just the same.
  std::promise<int> core_seen;
  Lane core("core", Kind::Core);
  const int at = busy_done.load();
  core.Post([&] { core_seen.set_value(busy_done.load() - at); });
  auto g = core_seen.get_future();
  ASSERT_EQ(g.wait_for(2s), std::future_status::ready);
  EXPECT_LE(g.get(), 2);
  busy.Drain();
  EXPECT_EQ(busy_done.load(), 1000);
}

// A kind at its share waits for a thread of its own kind while the others
// still get one; its waiting lanes get the threads it frees in turn.
TEST(FairExecutorTest, AKindAtItsShareWaitsWhileOthersRun) {
  RuntimeSettings s;
  s.workers = 2;
  s.max_workers = 16;
  s.shares[static_cast<int>(Kind::Storage)] = 2;
  ASSERT_EQ(ShareOf(s, Kind::Storage), 2);
  RuntimeWith rt(s);
  std::vector<std::unique_ptr<Lane>> dead;
  std::vector<std::unique_ptr<Gate>> gates;
  std::mutex mu;
  std::vector<int> started;
  for (int i = 0; i < 5; ++i) gates.push_back(std::make_unique<Gate>());  // before any job reads them
  for (int i = 0; i < 5; ++i) {
    dead.push_back(std::make_unique<Lane>("storage " + std::to_string(i), Kind::Storage));
    dead.back()->Post([&, i] {
      {
        std::lock_guard lk(mu);
        started.push_back(i);
      }
      gates[i]->Spin();  // computes: it keeps its place
    });
  }
  ASSERT_TRUE(WaitFor([&] { return detail::RunningOfKind(Kind::Storage) == 2; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(detail::RunningOfKind(Kind::Storage), 2);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(started.size(), 2u);
  }
  // Other kinds go on, on threads the executor starts for them.
  for (Kind k : {Kind::Core, Kind::Scripts, Kind::Server}) {
    std::promise<void> ran;
    Lane l("other", k);
    l.Post([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(2s), std::future_status::ready) << KindName(k);
  }
  // A freed storage thread goes to the storage lane that waited longest.
  int opened;
  {
    std::lock_guard lk(mu);
    opened = started[0];
  }
  gates[opened]->Open();
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lk(mu);
    return started.size() == 3;
  }));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(started[2], 2);  // lanes 0 and 1 took the share; 2 waited longest
  }
  for (auto& g : gates)
    if (g.get() != gates[opened].get()) g->Open();
  for (auto& l : dead) l->Drain();
  EXPECT_EQ(started.size(), 5u);
}

// The shares leave a thread for any kind whichever one is stuck, at every
// cap a gateway may be given, the defaults and shares set explicitly alike.
TEST(FairExecutorTest, SharesLeaveRoomForEveryKindAtEveryCap) {
  constexpr std::array<int, kKinds> kDefaults{12, 12, 8, 6, 4, 8, 8, 8};
  for (int cap = 1; cap <= 1024; ++cap) {
    for (int own : {0, 3, 100000}) {
      RuntimeSettings s;
      s.max_workers = cap;
      if (own) s.shares.fill(own);
      const auto shares = Shares(s);
      int total = 0, least = cap;
      for (int k = 0; k < kKinds; ++k) {
        EXPECT_EQ(ShareOf(s, static_cast<Kind>(k)), shares[k]);
        EXPECT_GE(shares[k], 1) << cap;
        total += shares[k];
        least = std::min(least, shares[k]);
      }
      if (cap >= kKinds) {
        EXPECT_LT(total - least, cap) << cap << " " << own;
      } else {
        EXPECT_EQ(total, kKinds) << cap;
      }
      if (cap >= 64 && !own) {
        EXPECT_EQ(shares, kDefaults) << cap;
      }
    }
  }
  RuntimeSettings own;
  own.shares[static_cast<int>(Kind::Knx)] = 3;
  EXPECT_EQ(ShareOf(own, Kind::Knx), 3);
}

// A job that waits on a peer gives its kind's place to the kind's next lane;
// a job that computes keeps it. Storage has one place here: the second
// storage's job runs beside the first one only when the first one waits.
// The executor tells them apart by each thread's /proc/self/task/<tid>/
// files; where it cannot read them, by the thread's CPU clock, which takes a
// job for waiting only when it ran less than a sixteenth of the time.
TEST(FairExecutorTest, AWaitingJobGivesItsKindsPlaceAComputingOneKeepsIt) {
  RuntimeSettings s;
  s.workers = 2;
  s.max_workers = 16;
  s.shares[static_cast<int>(Kind::Storage)] = 1;
  RuntimeWith rt(s);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Crowd crowd(48);
  char no_threads[] = "/tmp/gw-no-threads-XXXXXX";  // a folder without the threads' files
  ASSERT_NE(::mkdtemp(no_threads), nullptr);
  struct Cleanup {
    char* dir;
    int* fds;
    ~Cleanup() {
      detail::ReadThreadsFrom("");
      ::rmdir(dir);
      ::close(fds[0]);
      ::close(fds[1]);
    }
  } cleanup{no_threads, fds};
  struct Case {
    const char* name;
    std::function<void()> block;  // what the first storage's job does for ~1.5 s
    bool frees;                   // by the thread's /proc files
    bool frees_by_clock;          // by its CPU clock alone
  } cases[] = {
      {"sleep", [] { std::this_thread::sleep_for(1500ms); }, true, true},
      {"condition variable",
       [] {
         std::mutex m;
         std::condition_variable cv;
         std::unique_lock lk(m);
         cv.wait_for(lk, 1500ms, [] { return false; });
       },
       true, true},
      {"socket read",
       [&] {
         pollfd p{fds[0], POLLIN, 0};
         ::poll(&p, 1, 1500);
       },
       true, true},
      {"compute", [] { Compute(1500ms); }, false, false},
      {"compute, then wait",
       [] {
         Compute(1500ms);
         std::this_thread::sleep_for(1500ms);
       },
       false, false},
      // The CPU clock alone takes a job that computes on a crowded CPU for
      // one that waits: why the thread's scheduler statistics come first.
      {"compute on a CPU that 48 other threads want", [&] { crowd.On([] { Compute(1500ms); }); }, false, true},
  };
  for (const bool by_clock : {false, true})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (by_clock ? ", by the CPU clock" : ", by /proc/self/task"));
      detail::ReadThreadsFrom(by_clock ? no_threads : "");
      Lane first("first", Kind::Storage), second("second", Kind::Storage);
      std::atomic<bool> began{false};
      const auto t0 = clock::now();
      first.Post([&] {
        began = true;
        c.block();
      });
      ASSERT_TRUE(WaitFor([&] { return began.load(); }));
      std::promise<clock::duration> ran;
      second.Post([&] { ran.set_value(clock::now() - t0); });
      auto f = ran.get_future();
      ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
      const auto after = f.get();
      if (by_clock ? c.frees_by_clock : c.frees)
        EXPECT_LT(after, 700ms) << std::chrono::duration_cast<std::chrono::milliseconds>(after).count() << " ms";
      else
        EXPECT_GE(after, 1400ms) << std::chrono::duration_cast<std::chrono::milliseconds>(after).count() << " ms";
      first.Drain();
      EXPECT_TRUE(WaitFor([] { return detail::RunningOfKind(Kind::Storage) == 0; }));
    }
}

// Many short jobs that keep beginning still make the executor grow when lanes
// wait: no lane waits long for a turn, however busy the core is.
TEST(FairExecutorTest, ShortJobsThatKeepComingGetThreadsInTime) {
  struct Case {
    std::chrono::microseconds job;
    int per_second;
    int lanes;
  } cases[] = {{3000us, 1000, 40}, {1000us, 2000, 40}, {10000us, 300, 20}, {200us, 5000, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.job.count()) + " us jobs, " + std::to_string(c.per_second) + "/s over " +
                 std::to_string(c.lanes) + " lanes");
    RuntimeSettings s;
    s.workers = 2;
    RuntimeWith rt(s);
    std::vector<std::unique_ptr<Lane>> lanes;
    for (int i = 0; i < c.lanes; ++i)
      lanes.push_back(std::make_unique<Lane>("short " + std::to_string(i), Kind::Uplink));
    std::atomic<int64_t> longest{0};
    const auto gap = std::chrono::microseconds(1000000 / c.per_second);
    const auto start = clock::now();
    // One second of jobs; kTimeScale seconds under a sanitizer, where the
    // bound below is as many times wider: waits that grow while the executor
    // does not still go past it.
    const int total = c.per_second * testsupport::kTimeScale;
    for (int i = 0; i < total; ++i) {
      std::this_thread::sleep_until(start + i * gap);
      const auto posted = clock::now();
      lanes[i % c.lanes]->Post([&, posted, job = c.job] {
        const int64_t waited = std::chrono::duration_cast<std::chrono::microseconds>(clock::now() - posted).count();
        int64_t m = longest.load();
        while (waited > m && !longest.compare_exchange_weak(m, waited)) {
        }
        std::this_thread::sleep_for(job);
      });
    }
    for (auto& l : lanes) l->Drain();
    // (a loaded machine delays a thread now and then; waits used to last seconds)
    EXPECT_LT(longest.load(), 250000 * testsupport::kTimeScale) << "the longest wait for a turn, us";
  }
}

// A thread that cannot be started is not counted, leaves an ERROR, and is
// tried again: the waiting job still runs.
TEST(FairExecutorTest, GrowthThatFailsIsRetried) {
  RuntimeSettings s;
  s.workers = 1;
  s.max_workers = 4;
  s.grow_after = 5ms;
  s.idle_end = 100ms;
  RuntimeWith rt(s);
  Gate stuck;
  std::atomic<bool> inside{false};
  Lane dead("dead", Kind::Storage);
  dead.Post([&] {
    inside = true;
    stuck.Wait();
  });
  ASSERT_TRUE(WaitFor([&] { return inside.load(); }));
  // a thread started while the core one was still on its way has ended
  ASSERT_TRUE(WaitFor([&] { return WorkerThreads() == 1; }));
  detail::FailWorkerStarts(3);
  ::testing::internal::CaptureStdout();
  std::promise<void> ran;
  Lane other("other", Kind::Core);
  other.Post([&] { ran.set_value(); });
  const bool done = ran.get_future().wait_for(3s) == std::future_status::ready;
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(done);
  EXPECT_EQ(WorkerThreads(), 2);
  EXPECT_NE(out.find("the blocking executor could not start a thread (1 run)"), std::string::npos) << out;
  stuck.Open();
  dead.Drain();
}

// A lane with a backlog keeps the newest jobs: the oldest waiting one goes
// for each job beyond it, and Drain still returns.
TEST(FairExecutorTest, ABoundedBacklogDropsTheOldestWaitingJob) {
  Lane lane("bounded", Kind::Scripts, 3);
  Gate first;
  std::mutex mu;
  std::vector<int> ran;
  lane.Post([&] { first.Wait(); });
  std::this_thread::sleep_for(20ms);  // the first job has begun
  int dropped = 0;
  for (int i = 0; i < 10; ++i)
    dropped += lane.Post([&, i] {
      std::lock_guard lk(mu);
      ran.push_back(i);
    });
  EXPECT_EQ(dropped, 7);
  std::thread opener([&] {
    std::this_thread::sleep_for(50ms);
    first.Open();
  });
  lane.Drain();
  opener.join();
  EXPECT_EQ(ran, (std::vector<int>{7, 8, 9}));
}

}  // namespace
}  // namespace utils
