/*
 * Drives SchedulerAgent through a FakeClock with TZ set to UTC, so the local times in the tests
 * are UTC. Each clock move goes through WaitHandled, so the jobs due by then have run before the
 * checks. Every published write request is observed through one process-wide tap on the write bus.
 * SetUp drains requests left from earlier tests and TearDown fails on any request a test did not
 * consume. Hold corrections are triggered by publishing changed records on the bus. The cases
 * cover cron expressions, the hold comparison, weekly, monthly and one-time schedules, clock
 * jumps, malformed set texts, two schedules sharing a tag, the catch-up rule, Start's errors and
 * the database provider.
 */
#include "left/handlers/scheduler/scheduler.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "eventbus/eventbus.h"
#include "left/leftdb/handlerSets/schedulerSets/schedulerSets.h"
#include "tests/support/bustap.h"
#include "tests/support/opendb.h"

namespace left::handlers::scheduler {
namespace {

using namespace std::chrono_literals;
using model::GoWriteItem;
using model::WriteItemList;

// Every write request of the process, taken from WriteEventBus.
class WriteTap {
 public:
  // The tap is leaked on purpose so its subscription lasts to process end and all tests share it.
  // Requests published before the first Get are not seen.
  static WriteTap& Get() {
    static WriteTap* t = new WriteTap;
    return *t;
  }
  // The next request within `limit`, or none.
  std::optional<WriteItemList> Next(std::chrono::milliseconds limit = 2s) {
    auto v = tap_.Next(limit);
    // An absent value and a null request pointer both count as no request.
    if (!v || !*v) return std::nullopt;
    return **v;
  }
  // Requests that arrive within `quiet`.
  std::vector<WriteItemList> Drain(std::chrono::milliseconds quiet = 150ms) {
    // Collects until a gap of `quiet` passes without a request, so a call takes at least `quiet`.
    std::vector<WriteItemList> out;
    while (auto v = Next(quiet)) out.push_back(*v);
    return out;
  }

 private:
  WriteTap() = default;
  testsupport::BusTap<model::WriteItemsPtr> tap_{eventbus::SubscribeWrite};
};

int64_t At(const char* local) {
  std::tm tm{};
  // The text is read in the TZ set by SetUp. tm_isdst -1 lets mktime decide daylight saving, and
  // the result is epoch seconds.
  strptime(local, "%Y-%m-%d %H:%M:%S", &tm);
  tm.tm_isdst = -1;
  return mktime(&tm);
}

void Change(const std::string& id, const std::string& val, uint8_t status = model::QUALITY_GOOD) {
  // Publishes a single changed record for `id`. A status other than QUALITY_GOOD makes checkHolds
  // skip it.
  eventbus::PublishCOVRecords(model::MakeRecords({{id, status, val, 0}}));
}

class SchedulerTest : public testing::Test {
 protected:
  void SetUp() override {
    // UTC makes At and the localtime_r date check in the one-time jobs agree regardless of the
    // host's zone.
    setenv("TZ", "UTC", 1);
    tzset();
    // Discards requests left over from an earlier test, since the tap is shared.
    tap_.Drain(50ms);
  }
  void TearDown() override { EXPECT_EQ(tap_.Drain(50ms).size(), 0u); }

  // An agent started at `local` with `sets`.
  std::unique_ptr<SchedulerAgent> StartAt(const char* local, std::vector<model::SchedulerSet> sets) {
    // A falsy Start result means success. Waiting at the start time runs anything due immediately.
    clock_ = std::make_shared<utils::cron::FakeClock>(At(local));
    auto a = std::make_unique<SchedulerAgent>(clock_);
    EXPECT_FALSE(a->Start({}, std::any(std::move(sets))));
    EXPECT_TRUE(a->WaitHandled(clock_->Now()));
    return a;
  }
  // Moves the clock to `local` and waits for the jobs due by then.
  void To(SchedulerAgent& a, const char* local) {
    clock_->Set(At(local));
    // The failure message names the time that could not be handled.
    ASSERT_TRUE(a.WaitHandled(clock_->Now())) << local;
  }

  WriteTap& tap_ = WriteTap::Get();
  std::shared_ptr<utils::cron::FakeClock> clock_;
};

const std::string kSet1 = R"([{"id":"t1","val":"1"}])";

TEST(SchedulerExpr, CronExpressionsAndHoldComparison) {
  struct Expr {
    const char* time;
    const char* days;
    int64_t type;
    const char* want;  // "" refused
  };
  // An empty want means refused. "+-0" fails because only one sign is accepted, and a missing
  // piece or a fourth piece fails the count of three.
  const Expr exprs[] = {
      {"08:00:00", "1,2,3,4,5", 1, "00 00 08 * * 1,2,3,4,5"},
      {"8:5:0", "1", 1, "0 5 8 * * 1"},  // the pieces as written
      {"08:00:00", "1,15", 2, "00 00 08 1,15 * *"},
      {"23:59:59", "0", 1, "59 59 23 * * 0"},
      {"24:00:00", "1", 1, ""},
      {"12:60:00", "1", 1, ""},
      {"12:00:60", "1", 1, ""},
      {"-1:00:00", "1", 1, ""},
      {"+-0:00:00", "1", 1, ""},  // one sign only
      {"12:00", "1", 1, ""},
      {"12:00:00:00", "1", 1, ""},
      {"ab:00:00", "1", 1, ""},
      {"08:00:00", "", 1, ""},
      {"08:00:00", "1", 0, ""},
      {"08:00:00", "1", 3, ""},
  };
  for (const auto& e : exprs) {
    std::string err;
    auto got = getCronExpression(e.time, e.days, e.type, &err);
    EXPECT_EQ(got.value_or(""), e.want) << e.time << " " << e.days << " " << e.type;
    if (!got) {
      EXPECT_FALSE(err.empty());
    }
  }
  struct Cmp {
    const char* held;
    const char* val;
    bool differs;
    const char* err;
  };
  // The held and changed texts are compared as numbers. An empty text is a conversion failure,
  // with the exact message checked.
  const Cmp cmps[] = {
      {"1", "1", false, ""},     {"1", "1.0", false, ""},   {"1", "1.000", false, ""}, {"1", "1.5", true, ""},
      {"1", "1.9", true, ""},    {"1", "2", true, ""},      {"1.5", "1.50", false, ""}, {"-1", "-1.0", false, ""},
      {"1", "abc", false, "convert failure:1,abc"},           {"abc", "1", false, "convert failure:abc,1"},
      {"1", "", false, "convert failure:1,"},
  };
  for (const auto& c : cmps) {
    std::string err;
    EXPECT_EQ(holdDiffers(c.held, c.val, &err), c.differs) << c.held << " " << c.val;
    EXPECT_EQ(err, c.err);
  }
}

TEST_F(SchedulerTest, WeeklyScheduleWritesHoldsAndReleases) {
  // 2027-01-04 is a Monday. At the 07:51 catch-up, start last fired Friday 08:00 and stop Friday
  // 18:00, which is later, so the window is closed.
  auto a = StartAt("2027-01-04 07:50:00", {{"weekly", "08:00:00", "18:00:00", "1,2,3,4,5", kSet1, 1}});  // Monday
  To(*a, "2027-01-04 07:51:00");  // the catch-up: the window is closed
  EXPECT_EQ(tap_.Drain().size(), 0u);
  To(*a, "2027-01-04 07:59:59");
  // Captures the Info log line and the echo of the raw set text from the 08:00 firing.
  testing::internal::CaptureStdout();
  To(*a, "2027-01-04 08:00:00");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("cron start running:"), std::string::npos) << out;
  EXPECT_NE(out.find(kSet1 + "\n"), std::string::npos) << out;  // the set text on standard output
  EXPECT_EQ(tap_.Next(), (WriteItemList{{"t1", "1"}}));
  EXPECT_EQ(a->Held(), 1u);
  To(*a, "2027-01-04 10:00:00");
  Change("t1", "5");
  // "5" differs from the held "1", so the held value is written back.
  EXPECT_EQ(tap_.Next(), (WriteItemList{{"t1", "1"}}));
  Change("t1", "6", model::QUALITY_BAD);  // not Good: left alone
  Change("t2", "6");                      // not held
  EXPECT_EQ(tap_.Drain().size(), 0u);
  // The 18:00 stop only erases the hold: no request, and the later change to 7 is left alone.
  To(*a, "2027-01-04 18:00:00");
  EXPECT_EQ(tap_.Drain().size(), 0u);  // the stop writes nothing
  EXPECT_EQ(a->Held(), 0u);
  Change("t1", "7");
  EXPECT_EQ(tap_.Drain().size(), 0u);
  // Saturday: not one of its days.
  To(*a, "2027-01-09 08:00:00");
  EXPECT_EQ(tap_.Drain().size(), 0u);
  // Stop drops the holds and the jobs.
  To(*a, "2027-01-11 08:00:00");
  EXPECT_EQ(tap_.Next(), (WriteItemList{{"t1", "1"}}));
  a->Stop();
  EXPECT_EQ(a->Held(), 0u);
  // The clock moves without WaitHandled, since crontab is gone and nothing should fire.
  clock_->Set(At("2027-01-12 08:00:00"));
  EXPECT_EQ(tap_.Drain().size(), 0u);
}

// The wall clock set back a day (NTP correcting a clock that ran ahead): the
// catch-up keeps its moment and the start writes at the new clock's time;
// set forward a year, the start writes at the next time of the new clock.
TEST_F(SchedulerTest, ClockSetBackOrForwardWritesAtTheNewTimes) {
  // The start is Tuesday the 5th, with a daily 07:00 start and 18:00 stop.
  auto a = StartAt("2027-01-05 07:50:00", {{"w", "07:00:00", "18:00:00", "0,1,2,3,4,5,6", kSet1, 1}});
  To(*a, "2027-01-05 07:50:30");
  To(*a, "2027-01-04 07:50:30");  // back a day, before the catch-up
  EXPECT_EQ(tap_.Drain().size(), 0u);
  // At this time, start last fired at 07:00 on the 4th, after stop at 18:00 on the 3rd, so the
  // window is open and written once without hold.
  To(*a, "2027-01-04 07:51:00");  // the catch-up, 60 s after the start: the window is open
  EXPECT_EQ(tap_.Next(), (WriteItemList{{"t1", "1"}}));
  EXPECT_EQ(a->Held(), 0u);
  To(*a, "2027-01-03 06:59:59");  // back a day again
  EXPECT_EQ(tap_.Drain().size(), 0u);
  // The regular start job fires at the new clock time and holds the tag.
  To(*a, "2027-01-03 07:00:00");
  EXPECT_EQ(tap_.Next(), (WriteItemList{{"t1", "1"}}));
  EXPECT_EQ(a->Held(), 1u);
  // The year of firings passed over publishes nothing; only the next 07:00 writes.
  To(*a, "2028-01-03 06:59:59");  // forward a year: the times passed over are skipped
  EXPECT_EQ(tap_.Drain().size(), 0u);
  To(*a, "2028-01-03 07:00:00");
  EXPECT_EQ(tap_.Next(), (WriteItemList{{"t1", "1"}}));
}

TEST_F(SchedulerTest, EmptyStopWritesWithoutHoldAndMonthlyDays) {
  // The 14th is a Thursday, so the weekly set fires. The monthly set uses pieces as written,
  // "9:0:0", on days 1 and 15.
  auto a = StartAt("2027-01-14 07:50:00", {{"open", "08:00:00", "", "1,2,3,4,5", kSet1, 1},
                                           {"monthly", "9:0:0", "", "1,15", R"([{"id":"m","val":"x"}])", 2}});
  To(*a, "2027-01-14 07:51:00");
  To(*a, "2027-01-14 08:00:00");  // Thursday
  EXPECT_EQ(tap_.Next(), (WriteItemList{{"t1", "1"}}));
  EXPECT_EQ(a->Held(), 0u);
  // Not held: this change is never written back, which the later drain confirms.
  Change("t1", "5");
  To(*a, "2027-01-14 09:00:00");  // the 14th: not a monthly day
  EXPECT_EQ(tap_.Drain().size(), 0u);
  To(*a, "2027-01-15 08:00:00");
  EXPECT_EQ(tap_.Next(), (WriteItemList{{"t1", "1"}}));
  To(*a, "2027-01-15 09:00:00");
  EXPECT_EQ(tap_.Next(), (WriteItemList{{"m", "x"}}));
}

TEST_F(SchedulerTest, SetTexts) {
  // One request holding every item in order; an empty array writes nothing;
  // texts that are not arrays of {"id","val"} strings are warned about.
  auto a = StartAt("2027-01-04 07:50:00",
                   {{"many", "08:00:00", "", "1", R"([{"id":"a","val":"1"},{"id":"b","val":"2"},{"id":"a","val":"3"}])", 1},
                    {"empty", "08:00:01", "", "1", "[]", 1},
                    {"object", "08:00:02", "", "1", R"({"id":"a","val":"1"})", 1},
                    {"number", "08:00:03", "", "1", R"([{"id":"a","val":1}])", 1},
                    {"text", "08:00:04", "", "1", "abc", 1},
                    {"null", "08:00:05", "", "1", "null", 1}});
  To(*a, "2027-01-04 07:51:00");
  To(*a, "2027-01-04 08:00:00");
  // Duplicate ids stay in one request in their given order.
  EXPECT_EQ(tap_.Next(), (WriteItemList{{"a", "1"}, {"b", "2"}, {"a", "3"}}));
  testing::internal::CaptureStdout();
  // The capture covers the firings from 08:00:01 to 08:00:05.
  To(*a, "2027-01-04 08:00:05");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(tap_.Drain().size(), 0u);
  size_t n = 0;
  for (size_t at = 0; (at = out.find("scheduler set json unmarshal error ", at)) != std::string::npos; ++at) ++n;
  EXPECT_EQ(n, 3u) << out;
  EXPECT_NE(out.find("WARNING"), std::string::npos) << out;
}

TEST_F(SchedulerTest, OneTimeSchedules) {
  // "past" and "passed" never match the local date. "passed" fires daily at 07:00 from the 5th on
  // and never writes. "bad" fails ParseDateTime and is logged at the catch-up.
  auto a = StartAt("2027-01-04 07:50:00", {{"past", "2026-12-01 08:00:00", "", "", R"([{"id":"p","val":"1"}])", 0},
                                           {"passed", "2027-01-04 07:00:00", "", "", R"([{"id":"q","val":"1"}])", 0},
                                           {"tue", "2027-01-05 09:00:00", "", "", R"([{"id":"a","val":"A"}])", 0},
                                           {"wed", "2027-01-06 09:00:00", "", "", R"([{"id":"b","val":"B"}])", 0},
                                           {"bad", "2027-1-6 09:00:00", "", "", R"([{"id":"c","val":"C"}])", 0}});
  testing::internal::CaptureStdout();
  To(*a, "2027-01-04 07:51:00");  // armed at the catch-up
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("ERROR"), std::string::npos) << out;
  EXPECT_NE(out.find("2027-1-6 09:00:00"), std::string::npos) << out;
  To(*a, "2027-01-04 08:00:00");
  To(*a, "2027-01-04 09:00:00");
  To(*a, "2027-01-05 07:00:00");
  To(*a, "2027-01-05 08:00:00");
  EXPECT_EQ(tap_.Drain().size(), 0u);
  To(*a, "2027-01-05 09:00:00");
  EXPECT_EQ(tap_.Next(), (WriteItemList{{"a", "A"}}));
  To(*a, "2027-01-06 09:00:00");
  EXPECT_EQ(tap_.Next(), (WriteItemList{{"b", "B"}}));
  // jobs_ keeps running after Stop, but no configured date is the 7th, so nothing is written.
  a->Stop();  // the one-time jobs outlive Stop
  To(*a, "2027-01-07 09:00:00");
  EXPECT_EQ(tap_.Drain().size(), 0u);
}

TEST_F(SchedulerTest, OneTagHeldByTwoSchedulesAndTheComparison) {
  // Both sets hold the same tag "t" on Mondays: "day" from 08:00 to 18:00, "morning" from 09:00 to
  // 12:00.
  auto a = StartAt("2027-01-04 07:50:00", {{"day", "08:00:00", "18:00:00", "1", R"([{"id":"t","val":"1"}])", 1},
                                           {"morning", "09:00:00", "12:00:00", "1", R"([{"id":"t","val":"2"}])", 1}});
  To(*a, "2027-01-04 07:51:00");
  To(*a, "2027-01-04 08:00:00");
  EXPECT_EQ(tap_.Next(), (WriteItemList{{"t", "1"}}));
  struct Step {
    const char* val;
    bool write;
  };
  // Each step is compared with the held "1" as a number. The last step, "1", equals it again.
  const Step steps[] = {{"1.0", false}, {"1.000", false}, {"1.5", true}, {"1.9", true}, {"2", true}, {"1", false}};
  for (const auto& s : steps) {
    Change("t", s.val);
    if (s.write) {
      EXPECT_EQ(tap_.Next(), (WriteItemList{{"t", "1"}})) << s.val;
    } else {
      EXPECT_EQ(tap_.Drain().size(), 0u) << s.val;
    }
  }
  testing::internal::CaptureStdout();
  // A non-numeric change logs the convert failure and publishes nothing.
  Change("t", "abc");
  auto none = tap_.Drain();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(none.size(), 0u);
  EXPECT_NE(out.find("convert failure:1,abc"), std::string::npos) << out;
  EXPECT_NE(out.find("ERROR"), std::string::npos) << out;
  To(*a, "2027-01-04 09:00:00");
  // The morning write replaces the held value, so corrections now write "2".
  EXPECT_EQ(tap_.Next(), (WriteItemList{{"t", "2"}}));  // the later write holds
  Change("t", "1");
  EXPECT_EQ(tap_.Next(), (WriteItemList{{"t", "2"}}));
  // The morning stop erases "t" entirely, so the day schedule's hold is gone too.
  To(*a, "2027-01-04 12:00:00");  // the first stop releases the tag for both
  Change("t", "1");
  EXPECT_EQ(tap_.Drain().size(), 0u);
}

TEST_F(SchedulerTest, CatchUpJudgesWindowsByTheScheduleExpressions) {
  const std::string set = R"([{"id":"c","val":"9"}])";
  struct Case {
    const char* name;
    model::SchedulerSet s;
    const char* started;  // the catch-up runs 60 s later
    bool write;
  };
  // Each case starts at `started` and the catch-up runs 60 s later. For example, "pieces as
  // written before start" starts at 08:03, with the catch-up at 08:04. Start last fired at 08:05
  // on the 3rd and stop at 18:00 on the 3rd, so the window is closed. "monthly on the 11th": start
  // last fired on the 1st, before that day's stop, so the window is closed.
  const Case cases[] = {
      {"weekly open", {"w", "08:00:00", "18:00:00", "1,2,3,4,5", set, 1}, "2027-01-04 11:59:00", true},
      {"weekly closed", {"w", "08:00:00", "18:00:00", "1,2,3,4,5", set, 1}, "2027-01-04 18:00:00", false},
      {"weekly other day", {"w", "08:00:00", "18:00:00", "1,2,3,4,5", set, 1}, "2027-01-09 11:59:00", false},
      {"pieces as written open", {"w", "8:5:0", "18:0:0", "0,1,2,3,4,5,6", set, 1}, "2027-01-04 11:59:00", true},
      {"pieces as written closed", {"w", "8:5:0", "18:0:0", "0,1,2,3,4,5,6", set, 1}, "2027-01-04 00:09:00", false},
      {"pieces as written before start", {"w", "8:5:0", "18:0:0", "0,1,2,3,4,5,6", set, 1}, "2027-01-04 08:03:00",
       false},
      {"day range on a Wednesday", {"w", "08:00:00", "18:00:00", "1-5", set, 1}, "2027-01-06 11:59:00", true},
      {"monthly on the 15th", {"m", "08:00:00", "18:00:00", "1,15", set, 2}, "2027-01-15 11:59:00", true},
      {"monthly on the 11th", {"m", "08:00:00", "18:00:00", "1,15", set, 2}, "2027-01-11 11:59:00", false},
      {"across midnight after it", {"n", "22:00:00", "06:00:00", "0,1,2,3,4,5,6", set, 1}, "2027-01-05 00:59:00",
       true},
      {"across midnight before it", {"n", "22:00:00", "06:00:00", "0,1,2,3,4,5,6", set, 1}, "2027-01-05 21:00:00",
       false},
      {"no stop", {"w", "08:00:00", "", "1,2,3,4,5", set, 1}, "2027-01-04 11:59:00", false},
      {"no set", {"w", "08:00:00", "18:00:00", "1,2,3,4,5", "", 1}, "2027-01-04 11:59:00", false},
      {"refused time", {"w", "25:00:00", "18:00:00", "1,2,3,4,5", set, 1}, "2027-01-04 11:59:00", false},
      {"refused days", {"w", "08:00:00", "18:00:00", "1-9", set, 1}, "2027-01-04 11:59:00", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = StartAt(c.started, {c.s});
    // One second before the catch-up nothing may be written, so any write seen later comes from
    // the catch-up.
    clock_->Set(At(c.started) + 59);
    ASSERT_TRUE(a->WaitHandled(clock_->Now()));
    EXPECT_EQ(tap_.Drain(50ms).size(), 0u);
    testing::internal::CaptureStdout();
    clock_->Set(At(c.started) + SchedulerAgent::kCatchUpDelay);
    ASSERT_TRUE(a->WaitHandled(clock_->Now()));
    auto got = tap_.Drain();
    std::string out = testing::internal::GetCapturedStdout();
    if (c.write) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], (WriteItemList{{"c", "9"}}));
      EXPECT_EQ(a->Held(), 0u);
      Change("c", "1");  // written once, not held
      EXPECT_EQ(tap_.Drain().size(), 0u);
    } else {
      EXPECT_EQ(got.size(), 0u);
    }
    // Names starting with "refused" must log windowOpen's reason under the Scheduler logger.
    if (std::string(c.name).rfind("refused", 0) == 0) {
      EXPECT_NE(out.find("ERROR Scheduler"), std::string::npos) << out;
    }
  }
}

TEST_F(SchedulerTest, StartChecksAndProvider) {
  SchedulerAgent a;
  testing::internal::CaptureStdout();
  // Any configuration that is not a vector of sets is refused with an error log. An empty vector
  // is refused without changing anything.
  auto err = a.Start({}, std::any(42));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(err.value_or(""), "Scheduler configure is not validate");
  EXPECT_NE(out.find("ERROR"), std::string::npos);
  EXPECT_EQ(a.Start({}, std::any(std::vector<model::SchedulerSet>{})).value_or(""), "no item in scheduler");

  testsupport::TempDir d;
  // The provider is expected to return only the enabled rows "a" and "b". The disabled row and the
  // row with a NULL stop must be absent, and an error must be logged under LeftDB.
  auto db = testsupport::OpenConfigDb(
      d / "c.db", {"INSERT INTO left_handler_scheduler (name,start,stop,wday,sets,type,enable) VALUES "
                   "('a','08:00:00','18:00:00','1,2','[]',1,1),"
                   "('off','08:00:00','','1','[]',1,0),"
                   "('nullStop','08:00:00',NULL,'1','[]',1,1),"
                   "('b','2027-01-05 09:00:00','','','[]',0,1)"});
  leftdb::handlerSets::schedulerSets::schedulerProvider p;
  testing::internal::CaptureStdout();
  auto [conf, perr] = p.GetSets(*db);
  out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(perr);
  const auto* sets = std::any_cast<std::vector<model::SchedulerSet>>(&conf);
  ASSERT_TRUE(sets);
  ASSERT_EQ(sets->size(), 2u);
  EXPECT_EQ((*sets)[0].Name, "a");
  EXPECT_EQ((*sets)[0].WeekDay, "1,2");
  EXPECT_EQ((*sets)[0].ExecuteType, 1);
  EXPECT_EQ((*sets)[1].Start, "2027-01-05 09:00:00");
  EXPECT_NE(out.find("ERROR LeftDB"), std::string::npos) << out;
}

}  // namespace
}  // namespace left::handlers::scheduler
