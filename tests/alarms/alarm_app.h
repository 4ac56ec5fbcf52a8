// What the alarm process tests share: a broker, a subscriber to "gw/event"
// and "gw/write/result", and the gateway with User tags and one MQTT link
// "cloud" whose "Event" topic is "gw/event" (template "event.js") and whose
// "Write" topic "gw/write" answers on "gw/write/result" (the demo templates).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/appfolder.h"
#include "tests/support/mosquitto.h"

namespace alarmtest {

struct AlarmApp {
  testsupport::Mosquitto broker;
  testsupport::MosquittoSub sub{broker, {"gw/event", "gw/write/result"}};
  testsupport::AppFolder app;

  // Writes the templates (`event_js` for events) and the configuration: the
  // User device, `tags` (its tags, their values and the alarms), the link
  // with the client id `clientid`. False with `err` set when it cannot.
  bool Configure(const std::string& clientid, const std::string& event_js, const std::vector<std::string>& tags,
                 std::string* err) {
    app.WriteFile("mqtt/event/event.js", event_js);
    app.WriteFile("mqtt/write/w.js", testsupport::SourceFile("demo/mqtt/write/demo.js"));
    app.WriteFile("mqtt/writeResponse/w.js", testsupport::SourceFile("demo/mqtt/writeResponse/demo.js"));
    const std::string link = R"({"ip":"127.0.0.1","port":)" + std::to_string(broker.PlainPort()) + R"(,"username":")" +
                             broker.User() + R"(","password":")" + broker.Password() + R"(","clientid":")" + clientid +
                             R"(","clean_session":true,"keep_alive":30,"timeout":10})";
    std::vector<std::string> sql = {"CREATE TABLE user_tags (id TEXT, defaultValue TEXT, save INTEGER)",
                                    "INSERT INTO left_protocol VALUES ('User','user_tags','',NULL,NULL)",
                                    "INSERT INTO left_Device VALUES ('user','user tags','','','',0)"};
    sql.insert(sql.end(), tags.begin(), tags.end());
    sql.insert(
        sql.end(),
        {"INSERT INTO right_protocol(name,simple,subTable,conf,dllName,enable) VALUES ('MQTT',0,NULL,NULL,NULL,1)",
         "INSERT INTO right_mqtt_links VALUES (1,'cloud','MQTT','" + link + "',0,1)",
         "INSERT INTO right_mqtt_pubtopics (id,linkid,class,topic,qos,retain,config,template) VALUES "
         "(10,1,'Event','gw/event',1,0,NULL,'event.js')",
         "INSERT INTO right_mqtt_subtopics (id,linkid,class,topic,qos,config,template,responseTopic,responseQos,"
         "responseRetain,responseTemplate) VALUES "
         "(20,1,'Write','gw/write',1,NULL,'w.js','gw/write/result',1,0,'w.js')"});
    return app.WriteConfig(sql, err);
  }

  // Writes `v` into "user.temp" through "gw/write" until `answers` answers in
  // all came. The write topic is subscribed just after the link is up: the
  // request goes again until its answer comes.
  bool WriteTemp(const std::string& v, size_t answers) {
    for (int i = 0; i < 40 && sub.OnTopic("gw/write/result").size() < answers; ++i) {
      broker.Publish("gw/write", R"({"seq":"s)" + v + R"(","values":{"user.temp":")" + v + R"("}})");
      sub.WaitCount("gw/write/result", answers, std::chrono::milliseconds(500));
    }
    return sub.OnTopic("gw/write/result").size() >= answers;
  }
};

}  // namespace alarmtest
