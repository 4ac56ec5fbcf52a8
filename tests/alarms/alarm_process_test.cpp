// The gateway as a process with an alarm on a User tag and an MQTT link:
// writes through the link's write topic raise the alarm and clear it, both
// reach the broker on the link's "Event" topic, and both are kept in
// "alarm.db" beside the program.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "tests/alarms/alarm_app.h"
#include "utils/sqldb/sqldb.h"

namespace {

using namespace std::chrono_literals;

TEST(AlarmProcess, TriggerAndRecoveryReachTheBrokerAndTheHistoryFile) {
  alarmtest::AlarmApp fixture;
  auto& [broker, sub, app] = fixture;
  std::string err;
  ASSERT_TRUE(fixture.Configure(
      "gw-alarm",
      "JSON.stringify({name: event.EventName, type: event.AlarmType, value: event.CurrentValue,"
      " level: event.Level, content: event.Content})",
      {"INSERT INTO left_inputTag VALUES ('user.temp','user','temp','temperature','AV')",
       "INSERT INTO user_tags VALUES ('user.temp','50',0)",
       "INSERT INTO left_handler_alarm (name,content,range,interval,delay,tag,low,high,lowlow,highhigh,enable) "
       "VALUES ('hot','too hot',1,0,0,'user.temp',10,90,NULL,NULL,1)"},
      &err))
      << err;

  ASSERT_TRUE(app.Start());
  ASSERT_TRUE(app.WaitFor("[cloud] is online ")) << app.Output();
  ASSERT_TRUE(fixture.WriteTemp("95", 1)) << app.Output();
  auto events = sub.WaitCount("gw/event", 1);
  ASSERT_EQ(events.size(), 1u) << app.Output();
  EXPECT_EQ(events[0], R"({"name":"hot","type":"AlarmTrigger","value":"95","level":1,"content":"too hot"})");
  ASSERT_TRUE(fixture.WriteTemp("50", sub.OnTopic("gw/write/result").size() + 1)) << app.Output();
  events = sub.WaitCount("gw/event", 2);
  ASSERT_EQ(events.size(), 2u) << app.Output();
  EXPECT_EQ(events[1], R"({"name":"hot","type":"AlarmRecover","value":"50","level":1,"content":"too hot"})");

  // Both rows are written (on the store's own task) before the process goes.
  for (int i = 0; i < 200; ++i) {
    const std::string out = app.Output();
    size_t n = 0;
    for (size_t at = 0; (at = out.find("event store success", at)) != std::string::npos; ++at) ++n;
    if (n >= 2) break;
    std::this_thread::sleep_for(50ms);
  }
  app.Signal(SIGINT);
  app.Wait();
  auto db = utils::sqldb::DB::OpenReadWrite((app / "alarm.db").string(), &err);
  ASSERT_TRUE(db) << err;
  utils::sqldb::Rows rows;
  ASSERT_TRUE(db->Query("SELECT event,type,tag,value,status,content FROM AEHistory ORDER BY uid", rows, &err)) << err;
  std::vector<std::string> got;
  while (rows.Next()) {
    std::string line;
    for (int i = 0; i < 6; ++i) {
      std::string v;
      rows.Text(i, v, &err);
      line += (i ? "|" : "") + v;
    }
    got.push_back(line);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"hot|AlarmTrigger|user.temp|95|Good|too hot",
                                           "hot|AlarmRecover|user.temp|50|Good|too hot"}))
      << app.Output();
}

}  // namespace
