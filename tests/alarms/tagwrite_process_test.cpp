// The gateway as a process: an alarm on one User tag writes "1" into another
// User tag through the tag-write notifier, WriteEventBus, the write converter
// and the User input; its recovery writes "0". A second alarm on the written
// tag makes both writes visible on the link's "Event" topic.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "tests/alarms/alarm_app.h"

namespace {

using namespace std::chrono_literals;

TEST(TagWriteProcess, AlarmWritesAnotherUserTagAndItsRecoveryClearsIt) {
  alarmtest::AlarmApp fixture;
  auto& [broker, sub, app] = fixture;
  std::string err;
  ASSERT_TRUE(fixture.Configure(
      "gw-tagwrite", "event.EventName + ' ' + event.AlarmType + ' ' + event.CurrentValue",
      {"INSERT INTO left_inputTag VALUES ('user.temp','user','temp','temperature','AV'),"
       "('user.fan','user','fan','fan','AV')",
       "INSERT INTO user_tags VALUES ('user.temp','50',0), ('user.fan','0',0)",
       "INSERT INTO left_handler_alarm (name,content,range,interval,delay,tag,low,high,lowlow,highhigh,enable) "
       "VALUES ('hot','too hot',1,0,0,'user.temp',10,90,NULL,NULL,1),"
       "('fanOn','fan on',1,0,0,'user.fan',-1,0.5,NULL,NULL,1)",
       "INSERT INTO left_handler_alarm_groups (cid,handlertype,name,conf) VALUES (1,'tagWrite','cool',"
       "'{\"trigger\":[{\"id\":\"user.fan\",\"val\":\"1\"}],\"clear\":[{\"id\":\"user.fan\",\"val\":\"0\"}]}')",
       "INSERT INTO left_handler_alarm_relations (groupid,alarmID) VALUES (1,'hot')"},
      &err))
      << err;

  ASSERT_TRUE(app.Start());
  ASSERT_TRUE(app.WaitFor("[cloud] is online ")) << app.Output();
  ASSERT_TRUE(fixture.WriteTemp("95", 1)) << app.Output();
  auto events = sub.WaitCount("gw/event", 2);
  ASSERT_EQ(events.size(), 2u) << app.Output();
  EXPECT_EQ(events[0], "hot AlarmTrigger 95");
  EXPECT_EQ(events[1], "fanOn AlarmTrigger 1");  // written by the notifier
  ASSERT_TRUE(fixture.WriteTemp("50", sub.OnTopic("gw/write/result").size() + 1)) << app.Output();
  events = sub.WaitCount("gw/event", 4);
  ASSERT_EQ(events.size(), 4u) << app.Output();
  EXPECT_EQ(events[2], "hot AlarmRecover 50");
  EXPECT_EQ(events[3], "fanOn AlarmRecover 0");
  app.Signal(SIGINT);
  app.Wait();
}

}  // namespace
