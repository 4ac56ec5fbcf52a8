/*
 * Tests the MQTT output plug-in end to end. Each test builds a configuration database in its own
 * temporary folder, makes the agent through the output registry and starts it against a free
 * loopback port where nothing listens. The tests check the adapter keys that Register enters, the
 * two errors Start returns, which links end up started, the log text (which must not show the
 * password) and which link stores are left on disk.
 */
#include "right/outputs/mqttService/agent/agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "right/outputs/mqttService/proxys/proxys.h"
#include "right/outputs/mqttService/topics/store.h"
#include "tests/support/configdb.h"
#include "tests/support/process.h"

namespace right::outputs::mqttService::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

class AgentTest : public ::testing::Test {
 protected:
  // Register runs before each test, so outputs::Find("MQTT") in Make and FindProxy find their
  // entries.
  void SetUp() override { Register(); }

  // Builds the schema plus the test's rows, creates the agent from the "MQTT" registry entry and
  // gives it a read-only handle. Each step is checked with EXPECT rather than ASSERT, so a failed
  // step still lets the rest of the test run.
  std::shared_ptr<MQTTAgent> Make(const std::string& sql) {
    std::string err;
    EXPECT_TRUE(testsupport::BuildConfigDb(tmp_ / "c.db", {testsupport::SchemaSQL(), sql}, &err)) << err;
    auto creator = outputs::Find("MQTT");
    EXPECT_TRUE(creator);
    auto agent = std::dynamic_pointer_cast<MQTTAgent>(creator());
    EXPECT_TRUE(agent);
    EXPECT_EQ(agent->SetConfigure(utils::sqldb::DB::OpenReadOnly(tmp_ / "c.db")), std::nullopt);
    return agent;
  }

  // A link row to a loopback port where nothing listens.
  std::string LinkRow(int id, const std::string& name, const std::string& cls, const std::string& ssl = "null") {
    // The row ends with architect 0 and used 1, so GetMQTTConfig reads it with the collection
    // model. An ssl of null leaves SSL off. The password is a marker that no log line may contain.
    return "INSERT INTO right_mqtt_links VALUES (" + std::to_string(id) + ",'" + name + "','" + cls +
           "','{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(port_) + ",\"ssl\":" + ssl +
           ",\"password\":\"agent-pw-1\"}',0,1);";
  }

  testsupport::TempDir tmp_;
  // The agent opens the link stores under "mqttCache" of the working
  // directory: each test has its own.
  struct InDir {
    // Switches the working directory to the test's folder and restores it on destruction. It is
    // declared after tmp_, so it is destroyed first: the old directory comes back before the
    // folder is removed.
    explicit InDir(const std::string& d) : old(std::filesystem::current_path()) { std::filesystem::current_path(d); }
    ~InDir() { std::filesystem::current_path(old); }
    std::filesystem::path old;
  } in_dir_{tmp_.path()};
  // Nothing listens on this port, so an adapter can start but never connects.
  int port_ = testsupport::FreeLoopbackPort();
  std::stop_source ctx_;
};

TEST_F(AgentTest, RegistersEveryAdapterKey) {
  EXPECT_THAT(ProxyKeys(), UnorderedElementsAre("MQTT", "JD", "quenby", "Alink", "EcavaProxy", "MorvaneProxy",
                                                "veltor2961", "TESQUON", "Tlink", "zorvex"));
  // Calling the creator gives the adapter, and its concrete type shows which class serves each
  // key; "TESQUON", for example, gets the default adapter.
  EXPECT_TRUE(std::dynamic_pointer_cast<proxys::ZorvexProxy>(FindProxy("zorvex")()));
  EXPECT_TRUE(std::dynamic_pointer_cast<proxys::AlinkProxy>(FindProxy("Alink")()));
  EXPECT_TRUE(std::dynamic_pointer_cast<proxys::DefaultProxy>(FindProxy("TESQUON")()));
}

TEST_F(AgentTest, WithoutUsedLinksTheOutputIsDropped) {
  // The only row has used 0, so no link is read and Start returns before it opens any store.
  auto agent = Make("INSERT INTO right_mqtt_links VALUES (1,'off','MQTT','{}',0,0);");
  EXPECT_EQ(agent->Start(ctx_.get_token()), outputs::Error("mqtt no link is validate"));
}

TEST_F(AgentTest, WhenNoAdapterStartsTheOutputIsDropped) {
  // Both links carry an SSL value the adapter rejects (a string and a boolean), so neither starts.
  // The SSL error must be logged, and the password must not be.
  auto agent = Make(LinkRow(1, "t", "MQTT", "\"on\"") + LinkRow(2, "b", "JD", "true"));
  testing::internal::CaptureStdout();
  auto err = agent->Start(ctx_.get_token());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(err, outputs::Error("mqtt no instance is running"));
  EXPECT_THAT(out, HasSubstr("mqtt SSL配置出错，退出"));
  EXPECT_THAT(out, Not(HasSubstr("agent-pw-1")));
}

TEST_F(AgentTest, StartsOneAdapterPerLinkWithTheDefaultForUnknownClasses) {
  // Link "d" has ssl 5 and fails like the SSL values above, so four of the five links start, in
  // database order. "NoSuchCloud" has no adapter and falls back to the "MQTT" key.
  auto agent = Make(LinkRow(1, "a", "JD") + LinkRow(2, "b", "quenby") + LinkRow(3, "c", "NoSuchCloud") +
                    LinkRow(4, "d", "MQTT", "5") + LinkRow(5, "e", "Tlink"));
  testing::internal::CaptureStdout();
  auto err = agent->Start(ctx_.get_token());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(err, std::nullopt);
  EXPECT_EQ(agent->StartedLinks(), (std::vector<std::string>{"a", "b", "c", "e"}));
  EXPECT_THAT(out, HasSubstr("Default Proxy link :[a] Start"));
  EXPECT_THAT(out, HasSubstr("Default Proxy link :[b] Start"));
  EXPECT_THAT(out, HasSubstr("MQTT Not found this class: [NoSuchCloud] proxy, use default proxy"));
  EXPECT_THAT(out, HasSubstr("Default Proxy link :[c] Start"));
  EXPECT_THAT(out, HasSubstr("Default Proxy link :[e] Start"));
  // Signals the token that was handed to the adapters that started.
  ctx_.request_stop();
}

TEST_F(AgentTest, StoresOpenForConfiguredLinksBeforeTheyStart) {
  namespace fs = std::filesystem;
  // "gone" stands for a store of a link that is no longer configured, and "t" holds a payload
  // file.
  for (const char* d : {"mqttCache/gone", "mqttCache/t", "mqttCache/a"}) fs::create_directories(d);
  std::ofstream("mqttCache/t/000000001.cache") << "kept payloads";
  // "t" is configured but fails to start: its store stays, with its payloads.
  auto agent = Make(LinkRow(1, "a", "MQTT") + LinkRow(2, "t", "MQTT", "\"on\"") + LinkRow(3, "x/y", "MQTT"));
  testing::internal::CaptureStdout();
  auto err = agent->Start(ctx_.get_token());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(err, std::nullopt);
  // OpenLinkStores removed the unconfigured link's folder. "t" fails to start but is configured,
  // so its payload file stays.
  EXPECT_FALSE(fs::exists("mqttCache/gone"));
  EXPECT_TRUE(fs::exists("mqttCache/t/000000001.cache"));
  EXPECT_TRUE(topics::StoreInstance().HasStore("a"));
  EXPECT_TRUE(topics::StoreInstance().HasStore("t"));
  // A name that cannot be a folder gets no store; the link still runs.
  EXPECT_FALSE(topics::StoreInstance().HasStore("x/y"));
  EXPECT_THAT(agent->StartedLinks(), ::testing::Contains("x/y"));
  // No nested folder is made for the slash in the name.
  EXPECT_FALSE(fs::exists("mqttCache/x"));
  ctx_.request_stop();
}

}  // namespace
}  // namespace right::outputs::mqttService::agent
