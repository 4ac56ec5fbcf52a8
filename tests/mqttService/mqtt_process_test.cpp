// The built gateway as a process with MQTT links in its configuration: the
// links connect (plain and TLS with the CA under "mqtt/ssl/" beside the
// program), and the will of a link is published once the gateway is killed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "tests/support/appfolder.h"
#include "tests/support/mosquitto.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

std::string LinkConfig(int port, const testsupport::Mosquitto& b, const std::string& id, const std::string& extra) {
  return R"({"ip":"127.0.0.1","port":)" + std::to_string(port) + R"(,"username":")" + b.User() + R"(","password":")" +
         b.Password() + R"(","clientid":")" + id + R"(","clean_session":true,"keep_alive":30,"timeout":10)" + extra +
         "}";
}

TEST(MqttProcess, LinksConnectAndTheWillFollowsAKilledGateway) {
  testsupport::Mosquitto broker;
  testsupport::MosquittoSub sub(broker, {"gw/will"});
  testsupport::AppFolder app;
  app.WriteFile("mqtt/ssl/cafile/ca.crt", testsupport::ReadFile(broker.CaFile()));

  const std::string plain =
      LinkConfig(broker.PlainPort(), broker, "gw-plain",
                 R"(,"lastwill":{"topic":"gw/will","message":"gateway gone","qos":1,"retain":false})");
  const std::string tls = LinkConfig(broker.TlsPort(), broker, "gw-tls", R"(,"ssl":{"ca":"ca.crt"})");
  std::string err;
  ASSERT_TRUE(app.WriteConfig(
      {"INSERT INTO right_protocol(name,simple,subTable,conf,dllName,enable) VALUES ('MQTT',0,NULL,NULL,NULL,1)",
       "INSERT INTO right_mqtt_links VALUES (1,'cloud','MQTT','" + plain + "',0,1), (2,'secure','JD','" + tls +
           "',0,1)"},
      &err))
      << err;

  ASSERT_TRUE(app.Start({.withStderr = true}));
  ASSERT_TRUE(app.WaitFor("[cloud] is online ")) << app.Output();
  ASSERT_TRUE(app.WaitFor("[secure] is online ")) << app.Output();
  EXPECT_THAT(app.Output(), Not(HasSubstr(broker.Password())));
  EXPECT_EQ(sub.Messages().size(), 0u);

  ASSERT_TRUE(app.Signal(SIGKILL));
  ASSERT_NE(app.Wait(10s), -1);
  EXPECT_EQ(sub.WaitFor("gw/will", 60s), "gateway gone") << broker.Log();
}

}  // namespace
