/*
 * Checks expression parsing against a table of accepted and refused texts, Next and Prev against
 * fixed UTC dates, and daily firings across Berlin's daylight-saving changes. It then drives the
 * Scheduler with a FakeClock through firing order, the late limit, removal, stopping and a wall
 * clock set back or forward, and runs one case on the system clock with a counting executor.
 * ZoneGuard switches the time zone per test. Scheduler tests move the fake clock one step at a
 * time and call WaitHandled after each step, so every pass finishes before the next move.
 */
#include "utils/cron/cron.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <vector>

namespace utils::cron {
namespace {

using namespace std::chrono_literals;

// Sets TZ for the life of the object.
class ZoneGuard {
 public:
  // Saves whether TZ was set and its text so the destructor can restore the exact prior state;
  // tzset makes localtime_r and mktime use the new zone at once.
  explicit ZoneGuard(const char* tz) {
    const char* old = std::getenv("TZ");
    if (old) old_ = old;
    had_ = old != nullptr;
    setenv("TZ", tz, 1);
    tzset();
  }
  // An unset TZ is unset again rather than set to an empty text, because the two can select
  // different zones.
  ~ZoneGuard() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

// Reads a local wall time in the current zone into seconds since 1970; tm_isdst -1 lets mktime
// decide whether daylight-saving time applies on that date.
int64_t At(const char* local) {
  std::tm tm{};
  strptime(local, "%Y-%m-%d %H:%M:%S", &tm);
  tm.tm_isdst = -1;
  return mktime(&tm);
}
// Prints an instant in local time with its zone abbreviation, so expectations can tell CET from
// CEST; an empty result prints none.
std::string Show(std::optional<int64_t> t) {
  if (!t) return "none";
  std::time_t tt = *t;
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[40];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tm);
  return buf;
}

// Every refused text must also leave a non-empty reason in err, so a caller always has something
// to report.
TEST(CronParse, AcceptsAndRefuses) {
  struct Case {
    const char* expr;
    bool ok;
  };
  const Case cases[] = {
      {"* * * * * *", true},
      {"0 0 8 * * 1,2,3,4,5", true},
      {"08 05 08 * * *", true},  // leading zeros
      {"0 0 0 1,15 * *", true},
      {"*/15 0-30/10 1-5 * 1-12 0-6", true},
      {"5/20 * * * * *", true},
      {"59/5 * * * * *", true},
      {"80/5 * * * * *", false},  // a start past the field's end matches nothing
      {"0 0 0 32/2 * *", false},
      {"  0   0  8 * * 1  ", true},  // blanks around and between fields
      {"59 59 23 31 12 6", true},
      {"60 0 0 * * *", false},
      {"0 60 0 * * *", false},
      {"0 0 24 * * *", false},
      {"0 0 0 0 * *", false},
      {"0 0 0 32 * *", false},
      {"0 0 0 * 0 *", false},
      {"0 0 0 * 13 *", false},
      {"0 0 0 * * 7", false},
      {"0 0 8 * * ", false},  // empty day field
      {"0 0 8 * *", false},
      {"0 0 8 * * * *", false},
      {"", false},
      {"-1 0 0 * * *", false},
      {"0 0 5-3 * * *", false},
      {"*/0 * * * * *", false},
      {"1,,2 * * * * *", false},
      {"1, * * * * *", false},
      {"a * * * * *", false},
      {"0 0 8 * * MON", false},
      {"0 0 8 ? * 1", false},
      {"0 0 8 L * *", false},
      {"0x1 * * * * *", false},
      {"+1 * * * * *", false},
      {"99999999999 * * * * *", false},
      {"1-2-3 * * * * *", false},
      {"*/ * * * * *", false},
      {"/5 * * * * *", false},
  };
  for (const auto& c : cases) {
    std::string err;
    EXPECT_EQ(Schedule::Parse(c.expr, &err).has_value(), c.ok) << '"' << c.expr << "\" " << err;
    if (!c.ok) {
      EXPECT_FALSE(err.empty()) << c.expr;
    }
  }
}

// Runs in UTC so no daylight-saving change bends the expected times. Next is strictly after from,
// so when from is itself a firing (the second row) it moves on to the following day, while Prev
// returns from itself.
TEST(CronSchedule, NextAndPrevTable) {
  ZoneGuard tz("UTC");
  struct Case {
    const char* expr;
    const char* from;
    const char* next;  // first firing after `from`
    const char* prev;  // latest firing at or before `from`
  };
  const Case cases[] = {
      {"0 0 8 * * 1-5", "2027-01-04 07:59:59", "2027-01-04 08:00:00 UTC", "2027-01-01 08:00:00 UTC"},  // Mon; Fri
      {"0 0 8 * * 1-5", "2027-01-04 08:00:00", "2027-01-05 08:00:00 UTC", "2027-01-04 08:00:00 UTC"},
      {"0 0 8 * * 1-5", "2027-01-08 09:00:00", "2027-01-11 08:00:00 UTC", "2027-01-08 08:00:00 UTC"},  // over the weekend
      {"08 05 08 * * *", "2027-01-04 08:05:07", "2027-01-04 08:05:08 UTC", "2027-01-03 08:05:08 UTC"},
      {"0 0 0 31 * *", "2027-01-31 00:00:01", "2027-03-31 00:00:00 UTC", "2027-01-31 00:00:00 UTC"},  // skips Feb
      {"0 0 0 31 * *", "2027-05-15 00:00:00", "2027-05-31 00:00:00 UTC", "2027-03-31 00:00:00 UTC"},
      {"0 0 12 29 2 *", "2027-01-01 00:00:00", "2028-02-29 12:00:00 UTC", "2024-02-29 12:00:00 UTC"},
      {"0 0 12 30 2 *", "2027-01-01 00:00:00", "none", "none"},  // never
      {"59 59 23 * * *", "2027-12-31 23:59:59", "2028-01-01 23:59:59 UTC", "2027-12-31 23:59:59 UTC"},
      {"0 0 0 1 1 *", "2027-12-31 23:59:59", "2028-01-01 00:00:00 UTC", "2027-01-01 00:00:00 UTC"},
      {"*/20 * * * * *", "2027-03-01 10:00:41", "2027-03-01 10:01:00 UTC", "2027-03-01 10:00:40 UTC"},
      {"0 0-30/10 * * * *", "2027-03-01 10:31:00", "2027-03-01 11:00:00 UTC", "2027-03-01 10:30:00 UTC"},
      {"0 0 0 1,15 * *", "2027-03-11 12:00:00", "2027-03-15 00:00:00 UTC", "2027-03-01 00:00:00 UTC"},
      // Both day fields restricted: either day fires (the 13th, or a Friday).
      {"0 0 0 13 * 5", "2027-03-06 00:00:00", "2027-03-12 00:00:00 UTC", "2027-03-05 00:00:00 UTC"},
      {"0 0 0 13 * 5", "2027-03-12 00:00:00", "2027-03-13 00:00:00 UTC", "2027-03-12 00:00:00 UTC"},
      // A stepped day-of-week is restricted; day-of-month "*" then follows it.
      {"0 0 0 * * */2", "2027-03-01 00:00:00", "2027-03-02 00:00:00 UTC", "2027-02-28 00:00:00 UTC"},  // Mon -> Tue; Sun
  };
  for (const auto& c : cases) {
    auto s = Schedule::Parse(c.expr);
    ASSERT_TRUE(s) << c.expr;
    const int64_t from = At(c.from);
    EXPECT_EQ(Show(s->Next(from)), c.next) << c.expr << " after " << c.from;
    EXPECT_EQ(Show(s->Prev(from)), c.prev) << c.expr << " at or before " << c.from;
  }
}

// Walks four firings per case, feeding each result back in as the next starting point.
TEST(CronSchedule, DailyFiresOnceEachDayAcrossDaylightSavingChanges) {
  ZoneGuard tz("Europe/Berlin");
  struct Case {
    const char* from;
    int hour, minute;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // Spring: 02:00-03:00 on 28 March 2027 does not exist.
      {"2027-03-26 12:00:00", 2, 30,
       {"2027-03-27 02:30:00 CET", "2027-03-28 03:30:00 CEST", "2027-03-29 02:30:00 CEST",
        "2027-03-30 02:30:00 CEST"}},
      {"2027-03-26 12:00:00", 8, 0,
       {"2027-03-27 08:00:00 CET", "2027-03-28 08:00:00 CEST", "2027-03-29 08:00:00 CEST",
        "2027-03-30 08:00:00 CEST"}},
      // Autumn: 02:00-03:00 on 31 October 2027 comes twice.
      {"2027-10-29 12:00:00", 2, 30,
       {"2027-10-30 02:30:00 CEST", "2027-10-31 02:30:00 CEST", "2027-11-01 02:30:00 CET",
        "2027-11-02 02:30:00 CET"}},
      {"2027-10-29 12:00:00", 8, 0,
       {"2027-10-30 08:00:00 CEST", "2027-10-31 08:00:00 CET", "2027-11-01 08:00:00 CET",
        "2027-11-02 08:00:00 CET"}},
  };
  for (const auto& c : cases) {
    Schedule s = Schedule::Daily(c.hour, c.minute, 0);
    std::vector<std::string> got;
    int64_t t = At(c.from);
    for (size_t i = 0; i < c.want.size(); ++i) {
      auto n = s.Next(t);
      ASSERT_TRUE(n);
      got.push_back(Show(n));
      // Each firing must be its own Prev, and nothing may fire between it and the second before
      // it; together these check that Next and Prev agree around the changes. A none from Prev
      // also compares less.
      EXPECT_EQ(s.Prev(*n), n) << Show(n);
      EXPECT_EQ(s.Prev(*n - 1) < n, true);
      t = *n;
    }
    EXPECT_EQ(got, c.want) << c.hour << ":" << c.minute;
  }
  // Autumn, the scheduler started during the repeated hour after 02:30
  // CEST has passed: the second 02:30 (CET) does not fire again that day.
  Schedule s = Schedule::Daily(2, 30, 0);
  // 01:00 CEST plus 5400 s is 02:30 CEST, the first pass of the repeated hour; Next from there
  // must skip the CET 02:30 an hour later and land on the next day.
  const int64_t firstPass = At("2027-10-31 01:00:00") + 5400;  // 02:30 CEST
  EXPECT_EQ(Show(firstPass), "2027-10-31 02:30:00 CEST");
  EXPECT_EQ(Show(s.Next(firstPass)), "2027-11-01 02:30:00 CET");
}

// Traced from t0 = 07:59:58: b fires at t0+1, t0+2 and t0+3. a fires at 08:00 (t0+2), ahead of b
// because it was added first. The once-job fires at t0+3 after b for the same reason. The refused
// text returns id 0 and adds nothing.
TEST(CronScheduler, FiresAtDueTimesRemovesAndStops) {
  ZoneGuard tz("UTC");
  const int64_t t0 = At("2027-01-04 07:59:58");
  auto clock = std::make_shared<FakeClock>(t0);
  Scheduler s(clock);
  std::mutex mu;
  std::vector<std::pair<std::string, int64_t>> fired;
  auto rec = [&](std::string what) {
    return [&, what] {
      std::lock_guard lk(mu);
      fired.push_back({what, clock->Now()});
    };
  };
  std::string err;
  int a = s.AddFunc("0 0 8 * * *", rec("a"), &err);
  int b = s.AddFunc("*/1 * * * * *", rec("b"), &err);
  EXPECT_EQ(s.AddFunc("60 * * * * *", rec("bad"), &err), 0);
  s.AddOnce(t0 + 3, rec("once"));
  s.Start();
  // The first pass at t0 fires nothing, because jobs armed at Start take their first firing
  // strictly after the clock's time.
  ASSERT_TRUE(s.WaitHandled(t0));
  for (int i = 1; i <= 3; ++i) {
    clock->Advance(1);
    ASSERT_TRUE(s.WaitHandled(t0 + i));
  }
  s.Remove(b);
  // After the jump, a's pending firing is days late, so it is skipped and a's next firing is taken
  // after the new time. That is day four at 08:00, since day three's 08:00 lies a second behind
  // the new time.
  clock->Advance(3 * 86400);  // a jump skips the firings it passes
  ASSERT_TRUE(s.WaitHandled(t0 + 3 + 3 * 86400));
  // The clock is set forward to exactly kLateLimit seconds past day four's 08:00, and a still
  // fires, so the limit is inclusive.
  clock->Set(t0 + 2 + 4 * 86400 + Scheduler::kLateLimit);  // late, within the limit
  ASSERT_TRUE(s.WaitHandled(clock->Now()));
  {
    std::lock_guard lk(mu);
    std::vector<std::pair<std::string, int64_t>> want = {{"b", t0 + 1},    {"a", t0 + 2},    {"b", t0 + 2},
                                                         {"b", t0 + 3},    {"once", t0 + 3},
                                                         {"a", t0 + 2 + 4 * 86400 + Scheduler::kLateLimit}};
    EXPECT_EQ(fired, want);
  }
  // Only a remains: b was removed and the once-job is gone once it has run.
  EXPECT_EQ(s.Jobs(), 1u);
  s.Stop();
  EXPECT_FALSE(s.Running());
  // After Stop a day of fake time passes and nothing fires; Remove still works on the stopped
  // scheduler.
  clock->Advance(86400);
  std::this_thread::sleep_for(20ms);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(fired.size(), 6u);
  }
  s.Remove(a);
  EXPECT_EQ(s.Jobs(), 0u);
}

// The wall clock set at 08:00:30, after 40 s of firings: set back by more
// than the late limit, the periodic jobs fire at the new clock's times and a
// once-job keeps its moment; set back by less, no firing runs twice; set
// forward, the firings passed over more than the late limit ago are skipped.
TEST(CronScheduler, FollowsTheWallClockSetBackOrForward) {
  // Each case runs 40 s from 07:59:50 to 08:00:30, where every5 has fired eight times (07:59:55
  // through 08:00:30), then sets the clock and steps 60 s. Example, back two minutes: the new time
  // is 07:58:30, so the daily 08:01:00 is 150 s away and outside the window. The once-job moves
  // back 120 s to 07:59:00, which is offset 30.
  ZoneGuard tz("UTC");
  struct Case {
    const char* name;
    int64_t set;  // seconds the wall clock is set by
    // firings in the 60 s after, in seconds from the time set
    std::vector<int64_t> every5, daily, once;
  };
  const std::vector<int64_t> all5 = {5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60};
  // Back 30 s lands on 08:00:00, where every5 still waits for 08:00:35 and the daily and once-jobs
  // for 08:01:00 (offset 60). Forward 30 s lands on 08:01:00: every5's passed firings are all
  // within the limit, yet they run only once at offset 0.
  const Case cases[] = {
      {"back a day", -86400, all5, {30}, {30}},
      {"back two minutes", -120, all5, {}, {30}},
      {"back 30 s, within the limit", -30, {35, 40, 45, 50, 55, 60}, {60}, {60}},
      {"forward a year", 365 * 86400, all5, {30}, {0}},
      {"forward 30 s, within the limit", 30, {0, 5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60}, {0}, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t t0 = At("2027-01-04 07:59:50");
    auto clock = std::make_shared<FakeClock>(t0);
    Scheduler s(clock);
    std::mutex mu;
    std::map<std::string, std::vector<int64_t>> fired;
    auto rec = [&](std::string what) {
      return [&, what] {
        std::lock_guard lk(mu);
        fired[what].push_back(clock->Now());
      };
    };
    s.AddFunc("*/5 * * * * *", rec("every5"));
    s.AddFunc("0 1 8 * * *", rec("daily"));
    s.AddOnce(At("2027-01-04 08:01:00"), rec("once"));
    s.Start();
    ASSERT_TRUE(s.WaitHandled(t0));
    for (int i = 0; i < 40; ++i) {
      clock->Advance(1);
      ASSERT_TRUE(s.WaitHandled(clock->Now()));
    }
    {
      std::lock_guard lk(mu);
      EXPECT_EQ(fired["every5"].size(), 8u);
      fired.clear();
    }
    // The clock is set to from, and all offsets below are measured from it.
    const int64_t from = clock->Now() + c.set;
    clock->Set(from);
    ASSERT_TRUE(s.WaitHandled(from));
    for (int i = 0; i < 60; ++i) {
      clock->Advance(1);
      ASSERT_TRUE(s.WaitHandled(clock->Now()));
    }
    s.Stop();
    std::lock_guard lk(mu);
    auto offsets = [&](const char* what) {
      std::vector<int64_t> out;
      for (int64_t t : fired[what]) out.push_back(t - from);
      return out;
    };
    EXPECT_EQ(offsets("every5"), c.every5);
    EXPECT_EQ(offsets("daily"), c.daily);
    EXPECT_EQ(offsets("once"), c.once);
  }
}

// The executor counts each job it is handed and runs it inline, so equal counts show every firing
// went through it. Two runs within five seconds show the system clock's wait ends on the due
// second.
TEST(CronScheduler, RunsOnTheSystemClockAndHandsJobsToTheExecutor) {
  std::atomic<int> runs{0};
  std::atomic<int> handed{0};
  Scheduler s(SystemClock(), [&](Job j) {
    ++handed;
    j();
  });
  s.AddFunc("* * * * * *", [&] { ++runs; });
  s.Start();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (runs < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  s.Stop();
  EXPECT_GE(runs.load(), 2);
  EXPECT_EQ(handed.load(), runs.load());
}

}  // namespace
}  // namespace utils::cron
