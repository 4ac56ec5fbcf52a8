// The gateway as a process with a "KNX_IP" input: it runs in the gateway's
// network namespace (ip netns exec) beside a private mosquitto there, with
// knxd routing on the other end of the veth pair. A group write put on the
// bus with knxtool comes out as a Good value on the MQTT RealData topic, and
// a write request on the "Write" topic reaches the bus and is answered on
// its result topic; a write the input refuses is answered once, as failed.
//
// Needs root for the namespaces; without it the test is skipped, unless
// GW_REQUIRE_NETNS=1 makes that a failure.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/knxroute/knxd_bus.h"
#include "tests/support/appfolder.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

bool WaitUntil(const std::function<bool()>& f, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The messages mosquitto_sub -v printed: "topic payload" lines.
std::vector<std::pair<std::string, std::string>> Messages(const fs::path& log) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(knxtest::ReadText(log));
  for (std::string line; std::getline(in, line);) {
    auto sp = line.find(' ');
    if (sp != std::string::npos) out.emplace_back(line.substr(0, sp), line.substr(sp + 1));
  }
  return out;
}

class KnxGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    bool fatal = false;
    if (!bus_.Up("kg", &why, &fatal)) {
      if (fatal || knxtest::NetnsRequired()) FAIL() << why << (fatal ? "" : " (GW_REQUIRE_NETNS=1)");
      GTEST_SKIP() << why;
    }
    // A broker on the gateway namespace's own loopback (the gateway cannot
    // reach the test's).
    port_ = testsupport::FreeLoopbackPort();
    std::ofstream(bus_.Dir() / "mosquitto.conf") << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\n"
                                                 << "persistence false\n";
    auto broker = bus_.InGateway();
    broker.insert(broker.end(), {"mosquitto", "-c", (bus_.Dir() / "mosquitto.conf").string()});
    ASSERT_TRUE(broker_.Start(broker, (bus_.Dir() / "mosquitto.log").string()));
    ASSERT_TRUE(WaitUntil([&] { return Publish("probe", "x"); }, 10s))
        << knxtest::ReadText(bus_.Dir() / "mosquitto.log");
    auto sub = bus_.InGateway();
    sub.insert(sub.end(),
               {"stdbuf", "-oL", "mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port_), "-v", "-t", "knx/#"});
    sub_log_ = bus_.Dir() / "sub.txt";
    ASSERT_TRUE(sub_.Start(sub, sub_log_.string()));
    ASSERT_TRUE(WaitUntil(
        [&] {
          Publish("knx/probe", "x");
          return knxtest::ReadText(sub_log_).find("knx/probe") != std::string::npos;
        },
        10s));
    listen_log_ = bus_.Dir() / "listen.txt";
    ASSERT_TRUE(bus_.Listen(listener_, listen_log_));
  }

  void TearDown() override {
    if (HasFailure() && !bus_.Name().empty()) {
      std::cerr << "gateway output:\n" << app_.Output() << "\nknxd log:\n" << bus_.Log() << "\n";
    }
    app_.Kill();
    listener_.Stop();
    sub_.Stop();
    broker_.Stop();
    bus_.Down();
  }

  bool Publish(const std::string& topic, const std::string& payload) {
    auto cmd = bus_.InGateway();
    cmd.insert(cmd.end(), {"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port_), "-q", "1", "-t", topic,
                           "-m", payload});
    return testsupport::RunCommand(cmd) == 0;
  }

  // The configuration: the "KNX_IP" input with its own category table, and
  // an MQTT link with RealData, Write and its result topic (the demo's
  // templates).
  std::string Config() const {
    json link = {{"ip", "127.0.0.1"},     {"port", port_},   {"clientid", "gw-knx"},
                 {"clean_session", true}, {"keep_alive", 5}, {"timeout", 3}};
    return R"sql(
      INSERT INTO Gw (id, config) VALUES (1, '{"precision": 3}');
      CREATE TABLE knx_tags (id TEXT, groupAddress TEXT, dataType TEXT);
      INSERT INTO left_protocol (name, category, protocolText, type, dllName)
        VALUES ('KNX_IP', 'knx_tags', 'knx', 'Ethernet', NULL);
      INSERT INTO left_Channel (name, protocol, advance, retryCount, pollInterval, comInterval)
        VALUES ('bus1', 'KNX_IP', '{"IndividualAddr": "1.1.20", "netAdapter": ")sql" +
           bus_.GatewayIf() + R"sql("}', 1, 1000, 200);
      INSERT INTO left_network (channelName, ip, port, timeout) VALUES ('bus1', '224.0.23.12', 3671, 0);
      INSERT INTO left_Device (text, description, channelName, slaveID, advance, disable)
        VALUES ('room', 'a room', 'bus1', '', '', 0);
      INSERT INTO left_inputTag (id, deviceCode, tagCode, description, objectType) VALUES
        ('room.temp', 'room', 'temp', 'temperature', 'AI'),
        ('room.light', 'room', 'light', 'light switch', 'BO'),
        ('room.scene', 'room', 'scene', 'scene number', 'AV');
      INSERT INTO knx_tags (id, groupAddress, dataType) VALUES
        ('room.temp', '7/0/1', '9.001'),
        ('room.light', '7/0/2', '1.x'),
        ('room.scene', '7/0/3', '5.010');
      INSERT INTO right_protocol (name, simple, subTable, conf, dllName, enable) VALUES ('MQTT', 0, NULL, NULL, NULL, 1);
      INSERT INTO right_mqtt_links (id, name, class, config, architect, used) VALUES (1, 'knx', 'MQTT', ')sql" +
           link.dump() + R"sql(', 0, 1);
      INSERT INTO right_mqtt_pubtopics (id, linkid, class, topic, qos, retain, config, template) VALUES
        (10, 1, 'RealData', 'knx/realdata', 1, 0, '{"publishType": "collection"}', 'demo.js');
      INSERT INTO right_mqtt_points (topicId, tagId, advance) VALUES
        (10, 'room.temp', NULL), (10, 'room.light', NULL), (10, 'room.scene', NULL);
      INSERT INTO right_mqtt_subtopics (id, linkid, class, topic, qos, config, template,
                                        responseTopic, responseQos, responseRetain, responseTemplate) VALUES
        (20, 1, 'Write', 'knx/write', 1, NULL, 'demo.js', 'knx/write/result', 1, 0, 'demo.js');
    )sql";
  }

  // The values of `id` on RealData so far (with Good quality).
  std::vector<std::string> RealData(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& [topic, payload] : Messages(sub_log_)) {
      if (topic != "knx/realdata") continue;
      json j = json::parse(payload, nullptr, false);
      if (!j.is_object() || !j.contains("values") || !j["values"].contains(id)) continue;
      const auto& r = j["values"][id];
      if (r.value("q", "") == "Good") out.push_back(r.value("v", ""));
    }
    return out;
  }
  // The answers on the write result topic so far.
  std::vector<json> Results() const {
    std::vector<json> out;
    for (const auto& [topic, payload] : Messages(sub_log_)) {
      if (topic == "knx/write/result") out.push_back(json::parse(payload, nullptr, false));
    }
    return out;
  }

  knxtest::KnxdBus bus_;
  int port_ = 0;
  testsupport::Process broker_, sub_, listener_;
  fs::path sub_log_, listen_log_;
  testsupport::AppFolder app_;
};

TEST_F(KnxGateway, BusValuesReachMqttAndWritesReachTheBus) {
  for (const char* dir : {"realtime", "write", "writeResponse"}) {
    app_.WriteFile(std::string("mqtt/") + dir + "/demo.js",
                   knxtest::ReadText(fs::path(GW_SOURCE_DIR) / "demo" / "mqtt" / dir / "demo.js"));
  }
  std::string err;
  ASSERT_TRUE(app_.WriteConfig({Config()}, &err)) << err;
  ASSERT_TRUE(app_.Start({.withStderr = true, .wrapper = bus_.InGateway()}));
  // The start-up poll of the readable tags is on the bus once the input runs.
  ASSERT_TRUE(WaitUntil(
      [&] { return knxtest::ReadText(listen_log_).find("Read from 1.1.20 to 7/0/1") != std::string::npos; }, 30s))
      << knxtest::ReadText(listen_log_);
  ASSERT_TRUE(app_.WaitFor("MQTT connect success", 30s));

  // Bus -> cache -> RealData.
  ASSERT_EQ(bus_.Tool({"groupwrite", "7/0/1", "0c", "1a"}), 0);
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto v = RealData("room.temp");
        return !v.empty() && v.back() == "21.000";
      },
      20s))
      << knxtest::ReadText(sub_log_);
  ASSERT_EQ(bus_.Tool({"groupwrite", "7/0/3", "07"}), 0);
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto v = RealData("room.scene");
        return !v.empty() && v.back() == "7";
      },
      20s))
      << knxtest::ReadText(sub_log_);

  // Write request -> bus, answered; a value the tag's type cannot carry is
  // answered failed, once.
  ASSERT_TRUE(Publish("knx/write", R"({"seq": "w1", "values": {"room.light": "1"}})"));
  ASSERT_TRUE(Publish("knx/write", R"({"seq": "w2", "values": {"room.scene": "300"}})"));
  EXPECT_TRUE(WaitUntil(
      [&] { return knxtest::ReadText(listen_log_).find("Write from 1.1.20 to 7/0/2: 01") != std::string::npos; }, 20s))
      << knxtest::ReadText(listen_log_);
  ASSERT_TRUE(WaitUntil([&] { return Results().size() >= 2; }, 20s)) << knxtest::ReadText(sub_log_);
  std::this_thread::sleep_for(500ms);
  auto results = Results();
  ASSERT_EQ(results.size(), 2u) << knxtest::ReadText(sub_log_);
  std::map<std::string, json> by_seq;
  for (const auto& r : results) by_seq[r.value("seq", "")] = r;
  EXPECT_EQ(by_seq["w1"], (json{{"seq", "w1"}, {"tag", "room.light"}, {"value", "1"}, {"ok", true}}));
  EXPECT_EQ(by_seq["w2"], (json{{"seq", "w2"}, {"tag", "room.scene"}, {"value", "300"}, {"ok", false}}));
  EXPECT_EQ(knxtest::ReadText(listen_log_).find("Write from 1.1.20 to 7/0/3"), std::string::npos)
      << knxtest::ReadText(listen_log_);

  app_.Signal(SIGINT);
  const int status = app_.Wait(30s);
  ASSERT_NE(status, -1) << "the gateway did not end on SIGINT";
  EXPECT_TRUE(WIFEXITED(status)) << status;
  const std::string out = app_.Output();
  for (const char* bad : {"ERROR: AddressSanitizer", "runtime error:", "LeakSanitizer", "ThreadSanitizer"}) {
    EXPECT_EQ(out.find(bad), std::string::npos) << out;
  }
}

}  // namespace
