// The gateway as a process: a device whose only tag turns Error goes offline,
// announced once through the MQTT "DeviceState" topic after its online state.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "tests/support/appfolder.h"
#include "tests/support/httpmock/httpmock.h"
#include "tests/support/mosquitto.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Makes an SQL string literal by wrapping the text in single quotes and doubling any inside, so
// it's becomes 'it''s'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

TEST(SystemStatusProcess, DeviceGoesOfflineOnceThroughDeviceState) {
  testsupport::Mosquitto broker;
  testsupport::MosquittoSub sub(broker, {"gw/ds"});
  testsupport::MockHttpServer mock;
  // One good answer, late enough for the MQTT link to be up, then 500 for
  // every later poll.
  mock.Script({{"/data",
                {{{"status", 200}, {"delayMs", 3000}, {"json", {{"temp", 1}}}}, {{"status", 500}, {"body", "down"}}}}});
  testsupport::AppFolder app;
  // The collect script turns each answer into one record whose val is taken from the body's temp.
  app.WriteFile("Format/httpCollect/t.js",
                "var b = JSON.parse(data); JSON.stringify([{id: devices.d1.temp, status: 192, val: String(b.temp), "
                "timestamp: 1}]);");
  // The DeviceState template renders code=status, so the online message reads dev1=true.
  app.WriteFile("mqtt/deviceStatus/ds.js", "device.DeviceCode + '=' + device.Status;");
  // The channel's advance JSON polls the mock's /data and formats the answers with t.js.
  const std::string adv = json{{"url", mock.H1Url() + "data"}, {"format", "t.js"}}.dump();
  // The MQTT link to the broker's plain port, with its credentials, written by hand as JSON text.
  const std::string link = R"({"ip":"127.0.0.1","port":)" + std::to_string(broker.PlainPort()) +
                           R"(,"username":")" + broker.User() + R"(","password":")" + broker.Password() +
                           R"(","clientid":"gw-sys","clean_session":true,"keep_alive":30,"timeout":10})";
  std::string err;
  // The left side gets one HTTP channel ch1 with device dev1 (slave d1) and a single input tag t1
  // mapped to temp. The right side gets an MQTT link that publishes DeviceState to gw/ds through
  // ds.js. Quote escapes the JSON embedded in SQL.
  ASSERT_TRUE(app.WriteConfig(
      {"CREATE TABLE http_tags (id TEXT, attributes1 TEXT);"
       "INSERT INTO left_protocol VALUES ('HTTP_Collect','http_tags','','network',NULL);"
       "INSERT INTO left_Channel VALUES ('ch1','HTTP_Collect'," +
           Quote(adv) +
           ",NULL,NULL,300);"
           "INSERT INTO left_network VALUES ('ch1','',0,5000);"
           "INSERT INTO left_Device (text,description,channelName,slaveID,advance) VALUES ('dev1','','ch1','d1',NULL);"
           "INSERT INTO left_inputTag VALUES ('dev1.t1','dev1','t1','','AI');"
           "INSERT INTO http_tags VALUES ('dev1.t1','temp');"
           "INSERT INTO left_SystemTag (deviceCode,tagCode) VALUES ('system','TIME');",
       "INSERT INTO right_protocol(name,simple,subTable,conf,dllName,enable) VALUES ('MQTT',0,NULL,NULL,NULL,1)",
       "INSERT INTO right_mqtt_links VALUES (1,'cloud','MQTT'," + Quote(link) + ",0,1)",
       "INSERT INTO right_mqtt_pubtopics (id,linkid,class,topic,qos,retain,config,template) VALUES "
       "(1,1,'DeviceState','gw/ds',1,0,NULL,'ds.js')"},
      &err))
      << err;
  ASSERT_TRUE(app.Start());
  // The first answer, a 200, brings dev1 online.
  EXPECT_EQ(sub.WaitFor("gw/ds", 60s).value_or(""), "dev1=true") << app.Output();
  // The 500 answers: Error records, one offline message; later polls none.
  auto seen = mock.WaitRequests(
      [](const json& r) { return testsupport::MockHttpServer::OnPath(r, "/data").size() >= 6; }, 60s);
  // By now /data has had at least six polls: one 200 and five or more 500s. The extra 1.5 s lets
  // any repeated offline message arrive.
  std::this_thread::sleep_for(1500ms);
  // SIGINT ends the gateway, and Wait reaps it before the messages are read.
  app.Signal(SIGINT);
  app.Wait();
  std::vector<std::string> got;
  for (const auto& m : sub.Messages()) {
    if (m.topic == "gw/ds") got.push_back(m.payload);
  }
  // The topic must carry online, then offline, each once, despite the repeated 500s.
  EXPECT_EQ(got, (std::vector<std::string>{"dev1=true", "dev1=false"})) << app.Output();
  // The broker password must not appear in the gateway's output.
  EXPECT_EQ(app.Output().find(broker.Password()), std::string::npos);
}

}  // namespace
