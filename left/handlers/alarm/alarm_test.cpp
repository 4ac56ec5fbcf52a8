/*
 * Tests for the alarm engine, its limit evaluation, the provider that reads alarm definitions and
 * the agent around them. RunSteps drives an AlarmEngine with a test-controlled steady clock. It
 * runs 100 ms ticks between changed records and turns each publication into a Pub, which the
 * Sequences cases compare in order. Evaluation calls evalAlarmExpress on single records, and
 * AlarmSetsTest reads definitions from a configuration database through alarmProvider.
 * AlarmAgentTest checks Start's refusals, then runs the agent through the real cache and buses and
 * reads the rows it wrote to the history file.
 */
#include "left/handlers/alarm/alarm.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "eventbus/eventbus.h"
#include "left/leftdb/handlerSets/alarmSets/alarmSets.h"
#include "leftcache/cache/cache.h"
#include "tests/support/bustap.h"
#include "tests/support/configdb.h"
#include "tests/support/fakeleftcache.h"
#include "tests/support/opendb.h"
#include "utils/localtime.h"

namespace left::handlers::alarm {
namespace {

using namespace std::chrono_literals;

constexpr uint8_t kGood = model::QUALITY_GOOD;
constexpr uint8_t kBad = model::QUALITY_BAD;
// Records carry kT0 plus the step's whole seconds, so a step at 61000 ms has the record time kT0 +
// 61, and its Pub shows recordAt 61.
constexpr int64_t kT0 = 1700000000;  // record time of the first step

// A definition whose range flag is false and whose four limits are 0: only the record's status
// decides, and Evaluation shows it always at level 0.
model::GoAlarmSet Quality(int64_t delay, int64_t interval = 0) {
  return {"q", "quality", false, interval, delay, "t", 0, 0, 0, 0};
}
// Limits 10 and 90 only: per Evaluation, 9.99 or 90.01 raise at level 1, exactly 10 does not, and
// even a value within the limits reports level 1.
model::GoAlarmSet TwoLimit(int64_t delay, int64_t interval = 0) {
  return {"two", "two limits", true, interval, delay, "t", 10, 90, 0, 0};
}
// Four limits: per Evaluation, 4.9 gives level 2 (below 5), 5 gives 3, 95 gives 4 and 95.1 gives 5
// (above 95), while 90 is within and gives 0.
model::GoAlarmSet FourLimit(int64_t delay, int64_t interval = 0) {
  return {"four", "", true, interval, delay, "t", 10, 90, 5, 95};
}

// One changed record of tag "t" arriving `at` ms after the start; its
// timestamp is kT0 plus the whole seconds of `at`.
struct Step {
  int64_t at;
  uint8_t status;
  std::string val;
};
// One publication: when (ms, the tick or the record that caused it), type,
// level, value and the second of its record.
struct Pub {
  int64_t at;
  std::string type;
  int64_t level;
  std::string val;
  int64_t recordAt;
  bool operator==(const Pub&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Pub& p) {
  return o << "{" << p.at << " " << p.type << " L" << p.level << " " << p.val << " @" << p.recordAt << "}";
}

// Short names so the expected Pub lists stay readable.
const std::string T = kAlarmTrigger;
const std::string R = kAlarmRecover;

// Runs the steps through an engine with a 100 ms tick, the clock given by
// the steps, until `until` ms.
std::vector<Pub> RunSteps(const std::vector<model::GoAlarmSet>& sets, const std::vector<Step>& steps, int64_t until) {
  // An arbitrary steady-clock origin; ticks and records are placed at whole milliseconds after it,
  // independent of the records' own timestamps.
  const Clock::time_point t0 = Clock::time_point{} + 1h;
  int64_t now = 0;
  std::vector<Pub> out;
  // `now` is captured by reference, so each publication is stamped with the tick or step being
  // processed when the callback fires.
  AlarmEngine engine([&](const model::AlarmHistory& h) {
    // the record's second, read back from OcuurTime
    int64_t sec = -1;
    // Finds the second by formatting each candidate second up to `until` and comparing it with
    // OcuurTime; if none matches, recordAt stays -1.
    for (int64_t s = 0; s <= until / 1000; ++s)
      if (utils::FormatLocalTime(kT0 + s) == h.OcuurTime) sec = s;
    out.push_back({now, h.AlarmType, h.Level, h.CurrentValue, sec});
  });
  engine.SetDefinitions(sets);
  // Ticks run at 100, 200 and so on, and every tick at or before a step's time runs first. A step
  // at 1050 that raises with delay 0 is therefore published by the tick at 1100.
  int64_t tick = 100;
  auto ticksUntil = [&](int64_t t) {
    for (; tick <= t; tick += 100) {
      now = tick;
      engine.Release(t0 + std::chrono::milliseconds(tick));
    }
  };
  for (const auto& s : steps) {
    ticksUntil(s.at);
    now = s.at;
    // Each step also sends a bad record of tag "other", which none of these definitions watch; the
    // expected lists show that it never publishes.
    engine.DataHandler({{"other", kBad, "1", kT0}, {"t", s.status, s.val, kT0 + s.at / 1000}},
                       t0 + std::chrono::milliseconds(s.at));
  }
  // The trailing ticks release entries still pending after the last step, such as the 10 s delay
  // case that publishes at 10000.
  ticksUntil(until);
  return out;
}

// Example: "quality alarm after its delay" marks the status bad at 500 with delay 1000. The tick
// at 1500 publishes the trigger with value "1" from second 0, and the Good record at 3000 recovers
// at once from second 3.
TEST(AlarmEngineTest, Sequences) {
  const struct {
    const char* name;
    std::vector<model::GoAlarmSet> sets;
    std::vector<Step> steps;
    int64_t until;
    std::vector<Pub> want;
  } cases[] = {
      {"quality back to Good within its delay: nothing",
       {Quality(5000)},
       {{0, kBad, "0"}, {2000, kGood, "1"}},
       10000,
       {}},
      {"quality alarm after its delay, recovery at once",
       {Quality(1000)},
       {{0, kGood, "1"}, {500, 0x40, "1"}, {3000, kGood, "2"}},
       4000,
       {{1500, T, 0, "1", 0}, {3000, R, 0, "2", 3}}},
      {"two limits, delay 0: trigger at the next tick, recovery at once",
       {TwoLimit(0)},
       {{0, kGood, "50"}, {1050, kGood, "95"}, {2000, kGood, "50"}},
       3000,
       {{1100, T, 1, "95", 1}, {2000, R, 1, "50", 2}}},
      {"four limits: a level change is published within the interval",
       {FourLimit(0, 60000)},
       {{0, kGood, "92"}, {1000, kGood, "97"}, {2000, kGood, "3"}, {3000, kGood, "8"}, {4000, kGood, "50"}},
       5000,
       {{100, T, 4, "92", 0},
        {1100, T, 5, "97", 1},
        {2100, T, 2, "3", 2},
        {3100, T, 3, "8", 3},
        {4000, R, 0, "50", 4}}},
      {"interval: one alarm a minute for the same level",
       {TwoLimit(0, 60000)},
       {{0, kGood, "95"}, {10000, kGood, "96"}, {20000, kGood, "97"}, {61000, kGood, "98"}},
       62000,
       {{100, T, 1, "95", 0}, {61100, T, 1, "98", 61}}},
      {"interval 0: every raising record alarms again",
       {TwoLimit(0)},
       {{0, kGood, "95"}, {500, kGood, "96"}},
       1000,
       {{100, T, 1, "95", 0}, {600, T, 1, "96", 0}}},
      {"a bad reading neither raises nor recovers a limit alarm",
       {TwoLimit(0)},
       {{0, kGood, "95"}, {1000, kBad, "50"}, {2000, kBad, "99"}, {3000, kGood, "50"}},
       4000,
       {{100, T, 1, "95", 0}, {3000, R, 1, "50", 3}}},
      {"released after 10 s: the time of the raising record",
       {TwoLimit(10000)},
       {{0, kGood, "95"}, {4000, kGood, "96"}},
       12000,
       {{10000, T, 1, "95", 0}}},
      {"not a number: ignored by a limit definition",
       {TwoLimit(0)},
       {{0, kGood, "95"}, {1000, kGood, "on"}, {2000, kGood, ""}},
       3000,
       {{100, T, 1, "95", 0}}},
      {"not a number: only the quality counts for a quality definition",
       {Quality(0)},
       {{0, kGood, "on"}, {1000, kBad, "on"}, {2000, kGood, "off"}},
       3000,
       {{1100, T, 0, "on", 1}, {2000, R, 0, "off", 2}}},
      {"NaN on two limits is within the limits (level 1)",
       {TwoLimit(0)},
       {{0, kGood, "95"}, {1000, kGood, "NaN"}},
       2000,
       {{100, T, 1, "95", 0}, {1000, R, 1, "NaN", 1}}},
      {"a pending four-limit entry is dropped by a value within the limits",
       {FourLimit(1000)},
       {{0, kGood, "92"}, {500, kGood, "50"}},
       3000,
       {}},
      // A repetition pending while the alarm is active: the return to normal
      // recovers at once, and the repetition never follows.
      {"recovery while a repetition is pending",
       {TwoLimit(1000)},
       {{0, kGood, "95"}, {1500, kGood, "96"}, {1800, kGood, "50"}},
       4000,
       {{1000, T, 1, "95", 0}, {1800, R, 1, "50", 1}}},
      // A higher level reached within the delay follows once its own delay
      // has passed.
      {"escalation within the delay",
       {FourLimit(1000)},
       {{0, kGood, "92"}, {300, kGood, "97"}},
       3000,
       {{1000, T, 4, "92", 0}, {1300, T, 5, "97", 0}}},
      {"escalation taken back by a record of the pending level",
       {FourLimit(1000)},
       {{0, kGood, "92"}, {300, kGood, "97"}, {600, kGood, "93"}},
       3000,
       {{1000, T, 4, "92", 0}}},
      {"escalation dropped with the pending entry",
       {FourLimit(1000)},
       {{0, kGood, "92"}, {300, kGood, "97"}, {600, kGood, "50"}},
       3000,
       {}},
      {"two definitions on one tag are independent",
       {TwoLimit(0), Quality(0)},
       {{0, kGood, "95"}, {1000, kBad, "95"}, {2000, kGood, "50"}},
       3000,
       {{100, T, 1, "95", 0}, {1100, T, 0, "95", 1}, {2000, R, 1, "50", 2}, {2000, R, 0, "50", 2}}},
      {"two definitions with one name: the later one",
       {TwoLimit(0), {"two", "", false, 0, 0, "t", 0, 0, 0, 0}},
       {{0, kGood, "95"}, {1000, kBad, "1"}},
       2000,
       {{1100, T, 0, "1", 1}}},
  };
  // Each case builds a fresh engine in RunSteps, so no state passes between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunSteps(c.sets, c.steps, c.until), c.want);
  }
}

// ok is false for a bad status or a value that does not parse as a whole number. Text such as
// "1,5" or " 95" fails, while "nan" parses and counts as within four limits.
TEST(AlarmEngineTest, Evaluation) {
  const struct {
    model::GoAlarmSet set;
    uint8_t status;
    std::string val;
    bool ok, raised;
    int level;
  } cases[] = {
      {TwoLimit(0), kGood, "10", true, false, 1},
      {TwoLimit(0), kGood, "9.99", true, true, 1},
      {TwoLimit(0), kGood, "90.01", true, true, 1},
      {TwoLimit(0), kBad, "50", false, false, 0},
      {TwoLimit(0), kGood, "1,5", false, false, 0},
      {TwoLimit(0), kGood, " 95", false, false, 0},
      {FourLimit(0), kGood, "4.9", true, true, 2},
      {FourLimit(0), kGood, "5", true, true, 3},
      {FourLimit(0), kGood, "95", true, true, 4},
      {FourLimit(0), kGood, "95.1", true, true, 5},
      {FourLimit(0), kGood, "90", true, false, 0},
      {FourLimit(0), kGood, "nan", true, false, 0},
      // limits compared exactly as configured
      {{"x", "", true, 0, 0, "t", 10, 90, 5, 0}, kGood, "91", true, true, 5},
      {{"x", "", true, 0, 0, "t", 10, 90, 0, 95}, kGood, "-1", true, true, 2},
      {Quality(0), 0x40, "x", true, true, 0},
      {Quality(0), kGood, "x", true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.val);
    bool raised = false;
    int level = 0;
    std::string err;
    // raised and level are only compared when the call succeeds; a failure is checked by its
    // message instead.
    ASSERT_EQ(evalAlarmExpress(c.set, {"t", c.status, c.val, 0}, raised, level, &err), c.ok) << err;
    if (!c.ok) {
      // With a Good status the failure can only come from the value, so the message names it;
      // otherwise it is the status message.
      EXPECT_EQ(err, c.status == kGood ? "Record value is not int or float type, val is " + c.val : "Status is Error.");
      continue;
    }
    EXPECT_EQ(raised, c.raised);
    EXPECT_EQ(level, c.level);
  }
}

// The provider's rows: a NULL in a required column or a text that is not a
// number fails the row, which is logged and skipped; optional columns read
// as empty text and 0.
TEST(AlarmSetsTest, RowsReadSkippedAndLogged) {
  testsupport::TempDir d;
  // Seven rows: 'off' is disabled, and four rows fail on a NULL or text in a required column. That
  // leaves 'a' and 'b', and only the four failures log an ERROR.
  auto db = testsupport::OpenConfigDb(
      d / "c.db",
      {"INSERT INTO left_handler_alarm (name,content,range,interval,delay,tag,low,high,lowlow,highhigh,enable) VALUES "
       "('a',NULL,1,0,1000,'t1',10,90,NULL,NULL,1),"
       "('off','',1,0,0,'t1',10,90,0,0,0),"
       "('nullDelay','',1,0,NULL,'t1',10,90,0,0,1),"
       "('textLow','',1,0,0,'t1','ten',90,0,0,1),"
       "('textInterval','',1,'1s',0,'t1',10,90,0,0,1),"
       "('nullTag','',0,0,0,NULL,0,0,0,0,1),"
       "('b','b content',0,60000,0,'t2','1.5','2',5,95,1)"});
  leftdb::handlerSets::alarmSets::alarmProvider p;
  testing::internal::CaptureStdout();
  auto [conf, err] = p.GetSets(*db);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(err);
  // The pointer form of any_cast yields null instead of throwing when the value holds another
  // type.
  const auto* sets = std::any_cast<std::vector<model::GoAlarmSet>>(&conf);
  ASSERT_TRUE(sets);
  ASSERT_EQ(sets->size(), 2u);
  const auto& a = (*sets)[0];
  EXPECT_EQ(a.Name, "a");
  EXPECT_EQ(a.Content, "");
  EXPECT_TRUE(a.IsRange);
  EXPECT_EQ(a.Delay, 1000);
  EXPECT_EQ(a.LowLow, 0);
  EXPECT_EQ(a.HighHigh, 0);
  const auto& b = (*sets)[1];
  EXPECT_EQ(b.Content, "b content");
  EXPECT_FALSE(b.IsRange);
  EXPECT_EQ(b.Interval, 60000);
  // A text column holding a number ('1.5') is read as that number; only text that is not a number
  // fails the row.
  EXPECT_EQ(b.Low, 1.5);
  EXPECT_EQ(b.HighHigh, 95);
  // four rows skipped, each with an ERROR line of the readers' logger
  size_t n = 0;
  // Counts every occurrence; ++at moves past the match so the same one is not found again.
  for (size_t at = 0; (at = out.find("ERROR LeftDB", at)) != std::string::npos; ++at) ++n;
  EXPECT_EQ(n, 4u) << out;

  // A table that cannot be read: the error, no value.
  testsupport::TempDir d2;
  // Dropping the table makes the provider's query fail; its error must also appear in the captured
  // output.
  auto empty = testsupport::OpenConfigDb(d2 / "c.db", {"DROP TABLE left_handler_alarm"});
  testing::internal::CaptureStdout();
  auto [none, err2] = p.GetSets(*empty);
  out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(err2);
  EXPECT_FALSE(none.has_value());
  EXPECT_NE(out.find(*err2), std::string::npos);
}

TEST(AlarmAgentTest, StartFailures) {
  testsupport::TempDir d;
  std::stop_source ctx;
  AlarmAgent a(d / "alarm.db");
  testing::internal::CaptureStdout();
  // A std::any holding a string instead of a definition vector is refused with a logged ERROR.
  auto err = a.Start(ctx.get_token(), std::any(std::string("x")));
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "alarm configure is not validate");
  EXPECT_NE(out.find("ERROR Alarm"), std::string::npos) << out;
  EXPECT_NE(out.find("alarm configure is not validate"), std::string::npos) << out;

  testing::internal::CaptureStdout();
  // An empty definition list is refused silently, and no history file is created.
  err = a.Start(ctx.get_token(), std::any(std::vector<model::GoAlarmSet>{}));
  out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "no item in alarm");
  EXPECT_EQ(out, "");
  EXPECT_FALSE(std::filesystem::exists(d / "alarm.db"));
}

// Through the real cache and buses, in real time: a two-limit alarm with
// delay 0 triggers within 200 ms and recovers at once; both rows reach the
// history file.
TEST(AlarmAgentTest, RealCacheAndBuses) {
  testsupport::TempDir d;
  testsupport::FakeStructure registry;
  leftcache::cache::CacheManager cache(registry);
  testsupport::BusTap<model::AlarmHistory> alarms(eventbus::SubscribeAlarm);
  std::stop_source ctx;
  {
    AlarmAgent agent(d / "alarm.db");
    // The probe is a quality definition with delay 0 on tag "probe"; the hot definition raises
    // above 90 or below 10.
    ASSERT_FALSE(agent.Start(ctx.get_token(), std::any(std::vector<model::GoAlarmSet>{
                                                  {"probe", "", false, 0, 0, "probe", 0, 0, 0, 0},
                                                  {"hot", "too hot", true, 0, 0, "rt.t", 10, 90, 0, 0}})));
    // The engine subscribes from its own task: a probe alarm shows it listens.
    bool listening = false;
    // Alternating bad and good records for "probe" produce alarms as soon as the engine's
    // subscription is live; each try waits up to 300 ms.
    for (int i = 0; i < 100 && !listening; ++i) {
      cache.InsertCache({{"probe", static_cast<uint8_t>(i % 2 ? kGood : kBad), std::to_string(i), kT0}});
      auto a = alarms.Next(300ms);
      listening = a && a->EventName == "probe";
    }
    ASSERT_TRUE(listening);
    // Discards any probe alarms still arriving so the next Next sees only the hot definition.
    alarms.Drain(300ms);

    // 50 is within 10..90, so the following 95 is the change that raises.
    cache.InsertCache({{"rt.t", kGood, "50", kT0}});
    auto t = Clock::now();
    cache.InsertCache({{"rt.t", kGood, "95", kT0 + 1}});
    auto trigger = alarms.Next(2s);
    auto took = Clock::now() - t;
    ASSERT_TRUE(trigger);
    // Delay 0 is released by the engine's next tick, so the trigger must arrive well under 200 ms.
    EXPECT_LT(took, 200ms);
    // Expected fields: name, type, tag, status, value, content, the record time kT0 + 1 formatted
    // as local time, and level 1.
    EXPECT_EQ(*trigger,
              (model::AlarmHistory{"hot", T, "rt.t", "Good", "95", "too hot", utils::FormatLocalTime(kT0 + 1), 1}));
    t = Clock::now();
    cache.InsertCache({{"rt.t", kGood, "50", kT0 + 2}});
    auto recover = alarms.Next(2s);
    ASSERT_TRUE(recover);
    // A recovery is published at once rather than on a tick, hence the tighter bound.
    EXPECT_LT(Clock::now() - t, 100ms);
    EXPECT_EQ(recover->AlarmType, R);
    EXPECT_EQ(recover->CurrentValue, "50");
    // The agent is stopped and then destroyed at the end of the block, before the history file is
    // opened.
    ctx.request_stop();
  }
  alarms.Cancel();
  auto db = utils::sqldb::DB::OpenReadOnly(d / "alarm.db");
  utils::sqldb::Rows rows;
  std::string err;
  // Only 'hot' rows are compared, since the probe's alarms are stored in the same table.
  ASSERT_TRUE(db->Query("SELECT event,type,value FROM AEHistory WHERE event='hot' ORDER BY uid", rows, &err)) << err;
  std::vector<std::string> got;
  while (rows.Next()) {
    std::string e, ty, v;
    rows.Text(0, e, &err), rows.Text(1, ty, &err), rows.Text(2, v, &err);
    got.push_back(e + " " + ty + " " + v);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"hot AlarmTrigger 95", "hot AlarmRecover 50"}));
}

}  // namespace
}  // namespace left::handlers::alarm
