// The gateway as a process with an alarm on a User tag and an MQTT link:
// writes through the link's write topic raise the alarm and clear it, both
// reach the broker on the link's "Event" topic, and both are kept in
// "alarm.db" beside the program.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "tests/support/appfolder.h"
#include "tests/support/mosquitto.h"
#include "utils/sqldb/sqldb.h"

namespace {

using namespace std::chrono_literals;

std::vector<std::string> OnTopic(const testsupport::MosquittoSub& sub, const std::string& topic) {
  std::vector<std::string> out;
  for (const auto& m : sub.Messages())
    if (m.topic == topic) out.push_back(m.payload);
  return out;
}

// Waits until `topic` has at least `n` messages; all of them.
std::vector<std::string> WaitCount(const testsupport::MosquittoSub& sub, const std::string& topic, size_t n,
                                   std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto got = OnTopic(sub, topic);
    if (got.size() >= n || std::chrono::steady_clock::now() >= deadline) return got;
    std::this_thread::sleep_for(20ms);
  }
}

TEST(AlarmProcess, TriggerAndRecoveryReachTheBrokerAndTheHistoryFile) {
  testsupport::Mosquitto broker;
  testsupport::MosquittoSub sub(broker, {"gw/event", "gw/write/result"});
  testsupport::AppFolder app;
  app.WriteFile("mqtt/event/event.js",
                "JSON.stringify({name: event.EventName, type: event.AlarmType, value: event.CurrentValue,"
                " level: event.Level, content: event.Content})");
  app.WriteFile("mqtt/write/w.js", testsupport::SourceFile("demo/mqtt/write/demo.js"));
  app.WriteFile("mqtt/writeResponse/w.js", testsupport::SourceFile("demo/mqtt/writeResponse/demo.js"));
  const std::string link = R"({"ip":"127.0.0.1","port":)" + std::to_string(broker.PlainPort()) + R"(,"username":")" +
                           broker.User() + R"(","password":")" + broker.Password() +
                           R"(","clientid":"gw-alarm","clean_session":true,"keep_alive":30,"timeout":10})";
  std::string err;
  ASSERT_TRUE(app.WriteConfig(
      {"CREATE TABLE user_tags (id TEXT, defaultValue TEXT, save INTEGER)",
       "INSERT INTO left_protocol VALUES ('User','user_tags','',NULL,NULL)",
       "INSERT INTO left_Device VALUES ('user','user tags','','','',0)",
       "INSERT INTO left_inputTag VALUES ('user.temp','user','temp','temperature','AV')",
       "INSERT INTO user_tags VALUES ('user.temp','50',0)",
       "INSERT INTO left_handler_alarm (name,content,range,interval,delay,tag,low,high,lowlow,highhigh,enable) "
       "VALUES ('hot','too hot',1,0,0,'user.temp',10,90,NULL,NULL,1)",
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
  // The write topic is subscribed just after the link is up: the request
  // goes again until its answer comes.
  auto write = [&](const std::string& v, size_t answers) {
    for (int i = 0; i < 40 && OnTopic(sub, "gw/write/result").size() < answers; ++i) {
      broker.Publish("gw/write", R"({"seq":"s)" + v + R"(","values":{"user.temp":")" + v + R"("}})");
      WaitCount(sub, "gw/write/result", answers, 500ms);
    }
    return OnTopic(sub, "gw/write/result").size() >= answers;
  };
  ASSERT_TRUE(write("95", 1)) << app.Output();
  auto events = WaitCount(sub, "gw/event", 1);
  ASSERT_EQ(events.size(), 1u) << app.Output();
  EXPECT_EQ(events[0], R"({"name":"hot","type":"AlarmTrigger","value":"95","level":1,"content":"too hot"})");
  ASSERT_TRUE(write("50", OnTopic(sub, "gw/write/result").size() + 1)) << app.Output();
  events = WaitCount(sub, "gw/event", 2);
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
