// The alarm handler groups of the configuration database and the unit that
// starts their notifiers, on fixture databases, with a recording notifier
// registered under "recorder".
#include "left/alarmhandlers/alarmHandlersUnit/alarmHandlersUnit.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "eventbus/eventbus.h"
#include "left/alarmhandlers/recorder_testing.h"
#include "left/leftdb/alarmHandlerSets/alarmHandlerSets.h"
#include "tests/support/opendb.h"

namespace left::alarmhandlers::alarmHandlersUnit {
namespace {

using namespace std::chrono_literals;
using testing::Handled;
using testing::Journal;
namespace sets = leftdb::alarmHandlerSets;

// Fixture rows: three devices and tags, and alarms a1–a3, where a3 names a tag missing from
// left_inputTag. There are also two recorder groups, with relation rows in mixed order so the
// tests can see per-group relation order kept.
const std::vector<std::string> kBase = {
    "INSERT INTO left_Device (text, description) VALUES ('dev1','Device one'), ('dev2',NULL), ('dev3','unalarmed')",
    "INSERT INTO left_inputTag (id, deviceCode, tagCode, description) VALUES ('dev1.t1','dev1','t1','Tag one'),"
    " ('dev2.t2','dev2','t2',NULL), ('dev3.t3','dev3','t3','x')",
    "INSERT INTO left_handler_alarm (name,content,range,interval,delay,tag,low,high) VALUES"
    " ('a1','',1,0,0,'dev1.t1',10,90), ('a2','',1,0,0,'dev2.t2',10,90), ('a3','',0,0,0,'ghost.t',0,0)",
    "INSERT INTO left_handler_alarm_groups (cid,handlertype,name,conf) VALUES"
    " (1,'recorder','g1','{\"to\":\"one\"}'), (2,'recorder','g2','{\"to\":\"two\"}')",
    "INSERT INTO left_handler_alarm_relations (groupid, alarmID) VALUES (2,'a2'), (1,'a3'), (1,'a1'), (2,'a1')",
};

// Returns the base fixture statements followed by the extra ones.
std::vector<std::string> With(std::vector<std::string> more) {
  std::vector<std::string> all = kBase;
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

// Flattens groups to "name(type): alarms;" so a whole result compares as one string; the base
// fixture gives "g1(recorder): a3 a1;g2(recorder): a2 a1;".
std::string Describe(const std::vector<sets::AlarmHandlerSet>& groups) {
  std::string out;
  for (const auto& g : groups) {
    out += g.Name + "(" + g.HandlerType + "):";
    for (const auto& r : g.RelationAlarmTags) out += " " + r;
    out += ";";
  }
  return out;
}

// Renders a group's device descriptions before "|" and its tag descriptions after it; a NULL
// description shows as empty text.
std::string Describe(const sets::AlarmHandlerSet& g) {
  std::string out;
  for (const auto& [k, v] : *g.DeviceExt) out += k + "=" + v.Description + ";";
  out += "|";
  for (const auto& [k, v] : *g.TagExt) out += k + "=" + v.Description + "," + v.DeviceCode + "," + v.TagCode + ";";
  return out;
}

// Each case builds a database and reads the groups with stdout captured. It then checks the group
// list, the first group's description maps, and either silence or one expected logged fragment.
TEST(AlarmHandlerSetsTest, Reader) {
  const struct {
    const char* name;
    std::vector<std::string> sql;
    bool schema;  // false: only the relations table exists
    std::string groups;
    std::string ext;      // the description maps of the first group
    std::string stdout_;  // "-": no output at all; else a part of it
  } cases[] = {
      {"relation order, NULL descriptions, an alarmed tag absent from left_inputTag", kBase, true,
       "g1(recorder): a3 a1;g2(recorder): a2 a1;", "dev1=Device one;dev2=;|dev1.t1=Tag one,dev1,t1;dev2.t2=,dev2,t2;",
       "-"},
      {"no relations: nothing else is read", {"DELETE FROM left_handler_alarm_relations"}, true, "", "", "-"},
      {"no relations in a database without the other tables",
       {"CREATE TABLE left_handler_alarm_relations (groupid INTEGER, alarmID TEXT)"},
       false,
       "",
       "",
       "-"},
      {"relations table missing",
       {"DROP TABLE left_handler_alarm_relations"},
       true,
       "",
       "",
       "ERROR LeftDB alarmHandlerSets.cpp"},
      {"a group row with a NULL name is skipped with ERROR",
       With({"INSERT INTO left_handler_alarm_groups VALUES (3,'recorder',NULL,'{}')",
             "INSERT INTO left_handler_alarm_relations VALUES (3,'a1')"}),
       true, "g1(recorder): a3 a1;g2(recorder): a2 a1;", "", "converting NULL to string is unsupported"},
      {"a group without relations is dropped silently",
       With({"INSERT INTO left_handler_alarm_groups VALUES (4,'recorder','lonely','{}')"}), true,
       "g1(recorder): a3 a1;g2(recorder): a2 a1;", "", "-"},
      {"device table missing: groups without device descriptions", With({"DROP TABLE left_Device"}), true,
       "g1(recorder): a3 a1;g2(recorder): a2 a1;", "|dev1.t1=Tag one,dev1,t1;dev2.t2=,dev2,t2;",
       "table Device query ocuur err no such table: left_device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir d;
    std::shared_ptr<utils::sqldb::DB> db;
    // Without the schema, the case's own statements make up the whole database, which is opened
    // read-only.
    if (c.schema) {
      db = testsupport::OpenConfigDb(d / "c.db", c.sql);
    } else {
      ASSERT_TRUE(testsupport::BuildConfigDb(d / "c.db", c.sql));
      db = utils::sqldb::DB::OpenReadOnly(d / "c.db");
    }
    ::testing::internal::CaptureStdout();
    auto groups = sets::GetAlarmHandlerConfig(*db);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(Describe(groups), c.groups);
    if (!c.ext.empty() && !groups.empty()) {
      EXPECT_EQ(Describe(groups[0]), c.ext);
      // Every group holds the same tag map, so the first and last groups compare equal.
      EXPECT_EQ(groups[0].TagExt, groups.back().TagExt) << "one map shared by every group";
    }
    if (std::string(c.stdout_) == "-") {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_NE(out.find(c.stdout_), std::string::npos) << out;
    }
  }
}

// The unit starts a notifier per group name: unknown keys (letter case
// counts) are logged and skipped, two groups with one name start the later
// one, a failed start is logged and dropped, and a definition related to two
// groups reaches both.
TEST(AlarmHandlerUnitTest, StartsTheConfiguredGroups) {
  // Registers the recording notifier under "recorder" so that groups of that type can start.
  Add("recorder", [] { return std::make_shared<testing::Recorder>(); });
  testsupport::TempDir d;
  auto db = testsupport::OpenConfigDb(
      d / "c.db",
      {"INSERT INTO left_handler_alarm_groups (cid,handlertype,name,conf) VALUES"
       " (1,'recorder','g1','{\"to\":\"first\"}'), (2,'recorder','g1','{\"to\":\"second\"}'),"
       " (3,'Recorder','mail','{\"to\":\"x\"}'), (4,'recorder','bad','{\"to\":5}'),"
       " (5,'recorder','other','{\"to\":\"other\"}'), (6,'recorder','empty','{\"password\":\"pw-Secret-9\"}')",
       "INSERT INTO left_handler_alarm_relations (groupid, alarmID) VALUES (1,'a1'), (2,'a1'), (2,'a2'), (3,'a1'),"
       " (4,'a1'), (5,'a1'), (6,'a1')"});
  Journal::Get().Reset();
  std::stop_source ctx;
  {
    AlarmHandlerUnit unit;
    ::testing::internal::CaptureStdout();
    // Of the group rows, the later "g1" (to "second") replaces the first. "Recorder" is unknown,
    // "bad" has a non-string "to", and "empty" has no recipient, which leaves g1 and other
    // running.
    unit.SetTask(sets::GetAlarmHandlerConfig(*db));
    unit.StartAlarmHandlers(ctx.get_token());
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("alarm handler [Recorder] not found in packages"), std::string::npos) << out;
    EXPECT_NE(out.find("alarm handler [bad] start failure [报警处理的config字段无效]"), std::string::npos) << out;
    EXPECT_NE(out.find("alarm handler [empty] start failure [recipient is empty]"), std::string::npos) << out;
    // A configured password must never appear in the logs.
    EXPECT_EQ(out.find("pw-Secret-9"), std::string::npos) << out;
    auto keys = unit.RunningKeys();
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"g1", "other"}));

    // a1 is related to both g1 rows and to other, and a2 only to the second g1 row, so three
    // deliveries are expected.
    eventbus::PublishAlarm({"a1", "AlarmTrigger", "dev1.t1", "Good", "95", "", "", 1});
    eventbus::PublishAlarm({"a2", "AlarmTrigger", "dev2.t2", "Good", "96", "", "", 1});
    ASSERT_TRUE(Journal::Get().WaitCount(3, 5s));
    // The pause lets any extra, unexpected delivery reach the journal before the comparison.
    std::this_thread::sleep_for(100ms);
    auto got = Journal::Get().All();
    // Deliveries from different notifiers arrive in no fixed order, so they are sorted by
    // recipient plus event.
    std::sort(got.begin(), got.end(),
              [](const Handled& a, const Handled& b) { return a.to + a.event < b.to + b.event; });
    EXPECT_EQ(got, (std::vector<Handled>{
                       {"other", "a1", "95", "other"}, {"g1", "a1", "95", "second"}, {"g1", "a2", "96", "second"}}));
    ctx.request_stop();  // the unit's stop task stops every notifier
  }
}

}  // namespace
}  // namespace left::alarmhandlers::alarmHandlersUnit
