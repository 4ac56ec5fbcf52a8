// The gateway as a process: an alarm on one User tag writes "1" into another
// User tag through the tag-write notifier, WriteEventBus, the write converter
// and the User input; its recovery writes "0". A second alarm on the written
// tag makes both writes visible on the link's "Event" topic.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "tests/support/appfolder.h"
#include "tests/support/mosquitto.h"

namespace {

using namespace std::chrono_literals;

std::vector<std::string> OnTopic(const testsupport::MosquittoSub& sub, const std::string& topic) {
  std::vector<std::string> out;
  for (const auto& m : sub.Messages())
    if (m.topic == topic) out.push_back(m.payload);
  return out;
}

std::vector<std::string> WaitCount(const testsupport::MosquittoSub& sub, const std::string& topic, size_t n,
                                   std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto got = OnTopic(sub, topic);
    if (got.size() >= n || std::chrono::steady_clock::now() >= deadline) return got;
    std::this_thread::sleep_for(20ms);
  }
}

TEST(TagWriteProcess, AlarmWritesAnotherUserTagAndItsRecoveryClearsIt) {
  testsupport::Mosquitto broker;
  testsupport::MosquittoSub sub(broker, {"gw/event", "gw/write/result"});
  testsupport::AppFolder app;
  app.WriteFile("mqtt/event/event.js", "event.EventName + ' ' + event.AlarmType + ' ' + event.CurrentValue");
  app.WriteFile("mqtt/write/w.js", testsupport::SourceFile("demo/mqtt/write/demo.js"));
  app.WriteFile("mqtt/writeResponse/w.js", testsupport::SourceFile("demo/mqtt/writeResponse/demo.js"));
  const std::string link = R"({"ip":"127.0.0.1","port":)" + std::to_string(broker.PlainPort()) + R"(,"username":")" +
                           broker.User() + R"(","password":")" + broker.Password() +
                           R"(","clientid":"gw-tagwrite","clean_session":true,"keep_alive":30,"timeout":10})";
  std::string err;
  ASSERT_TRUE(app.WriteConfig(
      {"CREATE TABLE user_tags (id TEXT, defaultValue TEXT, save INTEGER)",
       "INSERT INTO left_protocol VALUES ('User','user_tags','',NULL,NULL)",
       "INSERT INTO left_Device VALUES ('user','user tags','','','',0)",
       "INSERT INTO left_inputTag VALUES ('user.temp','user','temp','temperature','AV'),"
       "('user.fan','user','fan','fan','AV')",
       "INSERT INTO user_tags VALUES ('user.temp','50',0), ('user.fan','0',0)",
       "INSERT INTO left_handler_alarm (name,content,range,interval,delay,tag,low,high,lowlow,highhigh,enable) "
       "VALUES ('hot','too hot',1,0,0,'user.temp',10,90,NULL,NULL,1),"
       "('fanOn','fan on',1,0,0,'user.fan',-1,0.5,NULL,NULL,1)",
       "INSERT INTO left_handler_alarm_groups (cid,handlertype,name,conf) VALUES (1,'tagWrite','cool',"
       "'{\"trigger\":[{\"id\":\"user.fan\",\"val\":\"1\"}],\"clear\":[{\"id\":\"user.fan\",\"val\":\"0\"}]}')",
       "INSERT INTO left_handler_alarm_relations (groupid,alarmID) VALUES (1,'hot')",
       "INSERT INTO right_protocol(name,simple,subTable,conf,dllName,enable) VALUES ('MQTT',0,NULL,NULL,NULL,1)",
       "INSERT INTO right_mqtt_links VALUES (1,'cloud','MQTT','" + link + "',0,1)",
       "INSERT INTO right_mqtt_pubtopics (id,linkid,class,topic,qos,retain,config,template) VALUES "
       "(10,1,'Event','gw/event',1,0,NULL,'event.js')",
       "INSERT INTO right_mqtt_subtopics (id,linkid,class,topic,qos,config,template,responseTopic,responseQos,"
       "responseRetain,responseTemplate) VALUES (20,1,'Write','gw/write',1,NULL,'w.js','gw/write/result',1,0,'w.js')"},
      &err))
      << err;

  ASSERT_TRUE(app.Start());
  ASSERT_TRUE(app.WaitFor("[cloud] is online ")) << app.Output();
  auto write = [&](const std::string& v, size_t answers) {
    for (int i = 0; i < 40 && OnTopic(sub, "gw/write/result").size() < answers; ++i) {
      broker.Publish("gw/write", R"({"seq":"s)" + v + R"(","values":{"user.temp":")" + v + R"("}})");
      WaitCount(sub, "gw/write/result", answers, 500ms);
    }
    return OnTopic(sub, "gw/write/result").size() >= answers;
  };
  ASSERT_TRUE(write("95", 1)) << app.Output();
  auto events = WaitCount(sub, "gw/event", 2);
  ASSERT_EQ(events.size(), 2u) << app.Output();
  EXPECT_EQ(events[0], "hot AlarmTrigger 95");
  EXPECT_EQ(events[1], "fanOn AlarmTrigger 1");  // written by the notifier
  ASSERT_TRUE(write("50", OnTopic(sub, "gw/write/result").size() + 1)) << app.Output();
  events = WaitCount(sub, "gw/event", 4);
  ASSERT_EQ(events.size(), 4u) << app.Output();
  EXPECT_EQ(events[2], "hot AlarmRecover 50");
  EXPECT_EQ(events[3], "fanOn AlarmRecover 0");
  app.Signal(SIGINT);
  app.Wait();
}

}  // namespace
