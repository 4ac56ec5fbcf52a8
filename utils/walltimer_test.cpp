#include "utils/walltimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "utils/lane.h"

namespace utils {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;

constexpr int64_t kPeriodMs = 100;

// The system clock moved by an offset the test sets.
struct ShiftedClock {
  std::atomic<int64_t> offsetMs{0};
  WallTime operator()() const { return std::chrono::system_clock::now() + milliseconds(offsetMs.load()); }
};

int64_t Ms(WallTime t) { return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count(); }
// Every whole kPeriodMs of the wall clock.
WallTime NextPeriod(WallTime t) { return WallTime(milliseconds((Ms(t) / kPeriodMs + 1) * kPeriodMs)); }

template <class F>
bool WaitFor(F f, milliseconds limit = 10s) {
  auto end = steady::now() + limit;
  while (!f()) {
    if (steady::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(WallJump, MeasuresHowFarTheWallClockWentBack) {
  const auto s0 = steady::time_point(100s);
  const auto w0 = WallTime(1800000000s);
  struct Case {
    const char* name;
    milliseconds wallMove, steadyMove;
    milliseconds want;
  };
  const Case cases[] = {
      {"kept pace", 1500ms, 1500ms, 0ms},           {"set forward a year", 365 * 86400s + 1s, 1s, 0ms},
      {"set back a day", -86400s + 1s, 1s, 86400s}, {"stood still", 0ms, 2s, 2s},
      {"set back a little", -300ms, 200ms, 500ms},
  };
  for (const auto& c : cases) {
    WallJump j;
    EXPECT_EQ(j.Back(w0, s0), 0ms) << c.name;  // the first reading
    EXPECT_EQ(j.Back(w0 + c.wallMove, s0 + c.steadyMove), c.want) << c.name;
    // measured from the latest reading on
    EXPECT_EQ(j.Back(w0 + c.wallMove + 1s, s0 + c.steadyMove + 1s), 0ms) << c.name;
  }
}

// A clock set back a day or forward a year: the runs go on at the times of
// the new clock, wherever they run.
TEST(WallTimer, FollowsAClockSetBackOrForward) {
  struct Case {
    const char* name;
    std::chrono::seconds shift;
    bool onLane;
  };
  const Case cases[] = {
      {"back a day, on the loop", -86400s, false},
      {"back a day, on a lane", -86400s, true},
      {"forward a year, on the loop", 365 * 86400s, false},
      {"forward a year, on a lane", 365 * 86400s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShiftedClock clock;
    Lane lane("walltimer test", Kind::Core);
    std::mutex mu;
    std::vector<int64_t> runs;  // the wall time of each run
    WallTimer t;
    auto fn = [&] {
      std::lock_guard lk(mu);
      runs.push_back(Ms(clock()));
    };
    WallTimer::Options o{std::ref(clock), 20ms};
    if (c.onLane) {
      t.Start(NextPeriod, fn, "walltimer test", lane, o);
    } else {
      t.Start(NextPeriod, fn, "walltimer test", RunOn::Loop, o);
    }
    auto count = [&] {
      std::lock_guard lk(mu);
      return runs.size();
    };
    ASSERT_TRUE(WaitFor([&] { return count() >= 3; }));
    clock.offsetMs += std::chrono::duration_cast<milliseconds>(c.shift).count();
    const size_t before = count();
    const auto shifted = steady::now();
    ASSERT_TRUE(WaitFor([&] { return count() >= before + 5; }, 5s));
    // the times passed over are not caught up
    EXPECT_GT(steady::now() - shifted, 5 * kPeriodMs * 1ms - 2 * kPeriodMs * 1ms);
    t.Stop();
    std::lock_guard lk(mu);
    const int64_t shiftMs = std::chrono::duration_cast<milliseconds>(c.shift).count();
    for (size_t i = before + 1; i < runs.size(); ++i) {
      // on the new clock's periods, one run each
      EXPECT_GT(runs[i] / kPeriodMs, runs[i - 1] / kPeriodMs) << i;
      EXPECT_GT(std::llabs(runs[i] - runs[0]), std::llabs(shiftMs) / 2) << i;
    }
  }
}

// A step back within the limit runs no time twice; one beyond it starts the
// times again from the new clock.
TEST(WallTimer, StepBackWithinTheLimitRunsNoTimeTwice) {
  struct Case {
    const char* name;
    milliseconds step, limit;
    bool repeats;
  };
  const Case cases[] = {
      {"a step within the limit", 250ms, kWallBackLimit, false},
      {"a step beyond the limit", 3000ms, 1000ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShiftedClock clock;
    std::mutex mu;
    std::vector<int64_t> periods;  // the period of the wall clock at each run
    WallTimer t;
    t.Start(
        NextPeriod,
        [&] {
          std::lock_guard lk(mu);
          periods.push_back(Ms(clock()) / kPeriodMs);
          if (periods.size() == 3) clock.offsetMs -= c.step.count();  // just after a run
        },
        "walltimer test", RunOn::Loop, WallTimer::Options{std::ref(clock), 20ms, c.limit});
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard lk(mu);
      return periods.size() >= 8;
    }));
    t.Stop();
    std::lock_guard lk(mu);
    bool repeated = false;
    for (size_t i = 1; i < periods.size(); ++i) repeated |= periods[i] <= periods[i - 1];
    EXPECT_EQ(repeated, c.repeats) << ::testing::PrintToString(periods);
  }
}

}  // namespace
}  // namespace utils
