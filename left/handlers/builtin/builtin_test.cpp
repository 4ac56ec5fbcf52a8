// The registration place and the left handler unit on fixture databases:
// the alarm engine and its provider under "alarm".
#include "left/handlers/builtin/builtin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

#include "left/handlers/leftHandlersUnit/leftHandlersUnit.h"
#include "left/leftdb/handlerSets/handlersDB/handlersDB.h"
#include "tests/support/opendb.h"

namespace left::handlers::builtin {
namespace {

// Registers everything, then drives the alarm handler through a LeftHandlerUnit twice: with an
// empty configuration table and with one row.
TEST(BuiltinHandlersTest, AlarmThroughTheUnit) {
  RegisterBuiltinHandlers();
  ASSERT_TRUE(handlers::Lookup("alarm"));
  ASSERT_TRUE(leftdb::handlerSets::Lookup("alarm"));

  testsupport::TempDir d;
  auto none = testsupport::OpenConfigDb(d / "none.db", {});
  auto one = testsupport::OpenConfigDb(
      d / "one.db", {"INSERT INTO left_handler_alarm (name,content,range,interval,delay,tag,low,high) VALUES "
                     "('a','',1,0,0,'t',10,90)"});
  // AcquireSets is expected to reject "Alarm" with this exact text, so the key match against the
  // database is case-sensitive.
  auto [unknown, uerr] = leftdb::handlerSets::handlersDB::AcquireSets(*one, "Alarm");
  ASSERT_TRUE(uerr);
  EXPECT_EQ(*uerr, "not found this [Alarm] handler sets in db");

  // No definitions: the handler's start fails with "no item" and is dropped
  // without a message.
  std::stop_source ctx;
  {
    leftHandlersUnit::LeftHandlerUnit unit;
    auto [conf, err] = leftdb::handlerSets::handlersDB::AcquireSets(*none, "alarm");
    ASSERT_FALSE(err);
    testing::internal::CaptureStdout();
    unit.SetTask("alarm", conf);
    // No creator is registered under "alarms", which produces the "not found in packages" error
    // checked below.
    unit.SetTask("alarms", conf);
    unit.StartLeftHandlers(ctx.get_token());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ERROR LeftHandlerUnit"), std::string::npos) << out;
    EXPECT_NE(out.find("left handler [alarms] not found in packages"), std::string::npos) << out;
    EXPECT_EQ(out.find("start failure"), std::string::npos) << out;
    // Neither key ends up running: "alarms" never starts and "alarm" is dropped after its failed
    // start.
    EXPECT_TRUE(unit.RunningKeys().empty());
    ctx.request_stop();  // the unit's stop task ends with it
  }
  ASSERT_EQ(::chdir(d.path().c_str()), 0);  // the history file goes to the working directory
  {
    std::stop_source ctx;
    leftHandlersUnit::LeftHandlerUnit unit;
    auto [conf, err] = leftdb::handlerSets::handlersDB::AcquireSets(*one, "alarm");
    ASSERT_FALSE(err);
    unit.SetTask("alarm", conf);
    unit.StartLeftHandlers(ctx.get_token());
    // With one definition the alarm handler starts and stays listed under its key.
    EXPECT_EQ(unit.RunningKeys(), std::vector<std::string>{"alarm"});
    ctx.request_stop();
  }
}

TEST(BuiltinHandlersTest, SchedulerAndSynchronizerThroughTheUnit) {
  RegisterBuiltinHandlers();
  testsupport::TempDir d;
  // Each handler gets one row so its start has something to run; the synchronizer row is inserted
  // by column position.
  auto db = testsupport::OpenConfigDb(
      d / "c.db", {"INSERT INTO left_handler_scheduler (name,start,stop,wday,sets,type) VALUES "
                   "('a','08:00:00','18:00:00','1,2,3,4,5','[]',1)",
                   "INSERT INTO left_handler_synchronizer VALUES ('x','y')"});
  std::stop_source ctx;
  {
    leftHandlersUnit::LeftHandlerUnit unit;
    for (const char* key : {"scheduler", "synchronizer"}) {
      ASSERT_TRUE(handlers::Lookup(key)) << key;
      auto [conf, err] = leftdb::handlerSets::handlersDB::AcquireSets(*db, key);
      ASSERT_FALSE(err) << key;
      unit.SetTask(key, conf);
    }
    unit.StartLeftHandlers(ctx.get_token());
    auto keys = unit.RunningKeys();
    // The test does not rely on the order RunningKeys returns, so the keys are sorted before
    // comparing.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"scheduler", "synchronizer"}));
    ctx.request_stop();
  }
}

}  // namespace
}  // namespace left::handlers::builtin
