// The built gateway as a process with MQTT links in its configuration: the
// links connect (plain and TLS with the CA under "mqtt/ssl/" beside the
// program), and the will of a link is published once the gateway is killed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/configdb.h"
#include "tests/support/mosquitto.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WaitForText(const fs::path& p, const std::string& text, std::chrono::seconds timeout = 60s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (ReadFile(p).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

std::string LinkConfig(int port, const testsupport::Mosquitto& b, const std::string& id, const std::string& extra) {
  return R"({"ip":"127.0.0.1","port":)" + std::to_string(port) + R"(,"username":")" + b.User() + R"(","password":")" +
         b.Password() + R"(","clientid":")" + id + R"(","clean_session":true,"keep_alive":30,"timeout":10)" + extra +
         "}";
}

TEST(MqttProcess, LinksConnectAndTheWillFollowsAKilledGateway) {
  testsupport::Mosquitto broker;
  testsupport::MosquittoSub sub(broker, {"gw/will"});
  testsupport::TempDir tmp;
  fs::path app = fs::path(tmp.path()) / "app";
  fs::create_directories(app / "lib");
  fs::create_directories(app / "mqtt/ssl/cafile");
  fs::copy_file(fs::path(GW_APP_DIR) / "gateway", app / "gateway");
  fs::copy_file(fs::path(GW_APP_DIR) / "lib" / "platform.so", app / "lib" / "platform.so");
  fs::copy_file(broker.CaFile(), app / "mqtt/ssl/cafile/ca.crt");

  const std::string plain =
      LinkConfig(broker.PlainPort(), broker, "gw-plain",
                 R"(,"lastwill":{"topic":"gw/will","message":"gateway gone","qos":1,"retain":false})");
  const std::string tls = LinkConfig(broker.TlsPort(), broker, "gw-tls", R"(,"ssl":{"ca":"ca.crt"})");
  std::string err;
  ASSERT_TRUE(testsupport::BuildConfigDb(
      (app / "tervan.db").string(),
      {testsupport::SchemaSQL(),
       "INSERT INTO right_protocol(name,simple,subTable,conf,dllName,enable) VALUES ('MQTT',0,NULL,NULL,NULL,1)",
       "INSERT INTO right_mqtt_links VALUES (1,'cloud','MQTT','" + plain + "',0,1), (2,'secure','JD','" + tls +
           "',0,1)"},
      &err))
      << err;

  const fs::path out = fs::path(tmp.path()) / "stdout.txt";
  testsupport::Process gw;
  ASSERT_TRUE(gw.Start({(app / "gateway").string()}, out.string(), &err)) << err;
  ASSERT_TRUE(WaitForText(out, "[cloud] is online ")) << ReadFile(out);
  ASSERT_TRUE(WaitForText(out, "[secure] is online ")) << ReadFile(out);
  EXPECT_THAT(ReadFile(out), Not(HasSubstr(broker.Password())));
  EXPECT_EQ(sub.Messages().size(), 0u);

  ASSERT_TRUE(gw.Signal(SIGKILL));
  ASSERT_TRUE(gw.WaitExit(10s));
  EXPECT_EQ(sub.WaitFor("gw/will", 60s), "gateway gone") << broker.Log();
}

}  // namespace
