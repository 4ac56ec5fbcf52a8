// The MQTT subscribing input: task parsing and client options, then against a
// private mosquitto broker (plain with a password, TLS, TLS with a client
// certificate): templates, subscriptions, error marking and reconnection.
#include "left/inputs/mqttClient/mqttClient.h"
#include "left/inputs/inputs_testing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "tests/support/configdb.h"
#include "tests/support/mosquitto.h"
#include "tests/support/process.h"

namespace left::inputs::mqttClient {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// ---- parsing ------------------------------------------------------------

TEST(MqttClientParse, SettingsOverridesAndBindings) {
  // The task mixes shapes on purpose, and only the first and last channels survive. "not a
  // channel" and the channel whose "config" is text are skipped, and the empty "devices" list
  // drops its channel. In the first channel, "not a device" and d4 (numeric topic) are skipped, as
  // is d2's tag with a numeric id.
  auto task = json::parse(R"([
    {"config": {"ip": "127.0.0.1", "port": 1884.7, "timeout": 3},
     "advance": {"IP": "10.0.0.1", "Port": 1883, "ClientID": "c1", "USERNAME": "u", "password": "p;@:}",
                 "clean_session": true, "keep_alive": 30, "timeout": 2, "tlsVerify": false,
                 "lastwill": {"topic": "w", "message": "gone", "qos": 1, "retain": true}},
     "devices": [
       {"device": "d1", "advance": {"topic": "t/a", "format": "a.js", "qos": 1.9},
        "tags": [{"id": "d1.x", "attributes1": "x"}, {"id": "d1.y", "attributes1": "y"}]},
       {"device": "d2", "advance": {"topic": "t/a", "format": "a.js"},
        "tags": [{"id": "d2.x", "attributes1": "x"}, {"id": "d2.x2", "attributes1": "x"}, {"id": 5, "attributes1": "z"}]},
       {"device": "d3", "advance": {"topic": "t/b", "format": "b.js", "qos": "2"}},
       "not a device",
       {"device": "d4", "advance": {"topic": 7, "format": "b.js"}}
     ]},
    "not a channel",
    {"config": "no", "devices": [{"device": "d", "advance": {"topic": "t", "format": "f"}}]},
    {"config": {}, "devices": []},
    {"config": {"ip": "127.0.0.1"}, "advance": null,
     "devices": [{"device": "d", "advance": {"topic": "t", "format": "f"}}]}
  ])");
  std::vector<ChannelConfig> chans;
  // Shape errors never fail the parse, so the result holds no error.
  ASSERT_FALSE(parseChannelConfig(task, chans));
  ASSERT_EQ(chans.size(), 2u);

  const auto& b = chans[0].Base;
  EXPECT_EQ(b.IP, "127.0.0.1");  // "config" wins over "advance"
  EXPECT_EQ(b.Port, 1884);       // fraction cut off
  EXPECT_EQ(b.Clientid, "c1");
  EXPECT_EQ(b.Username, "u");
  EXPECT_EQ(b.Password, "p;@:}");
  EXPECT_TRUE(b.CleanSession);
  EXPECT_EQ(b.KeepAlive, 30);
  EXPECT_EQ(b.Timeout, 2);
  EXPECT_FALSE(b.TlsVerify);
  EXPECT_EQ(b.Lastwill.Topic, "w");
  EXPECT_EQ(b.Lastwill.Qos, 1);
  EXPECT_TRUE(b.Lastwill.Retain);

  // The three requests are d1, d2 and d3, kept in device order.
  ASSERT_EQ(chans[0].Requests.size(), 3u);
  // The qos of 1.9 is truncated to 1.
  EXPECT_EQ(chans[0].Requests[0].Qos, 1);
  EXPECT_EQ(chans[0].Requests[2].Qos, 0);  // not a number
  EXPECT_EQ(chans[0].Requests[2].Topic, "t/b");
  const auto& a = chans[0].Topics.at("t/a");
  EXPECT_EQ(a.at("d1").at("y").TagId, "d1.y");
  EXPECT_EQ(a.at("d2").at("x").TagId, "d2.x2");  // the later binding replaces
  // The tag whose "id" is the number 5 is skipped.
  EXPECT_EQ(a.at("d2").count("z"), 0u);
  // d3 had no tags but its topic still has an (empty) entry.
  EXPECT_TRUE(chans[0].Topics.at("t/b").empty());

  // "advance" not an object: empty settings, the channel still goes on
  EXPECT_EQ(chans[1].Base.IP, "");
  // The config ip is not applied when "advance" is null, yet the device's request is kept.
  EXPECT_EQ(chans[1].Requests.size(), 1u);
}

TEST(MqttClientParse, UndecodableSettingsFailStart) {
  // Each value is of the wrong kind for its field. The first channel is valid, so these also show
  // that one bad channel fails the whole Start.
  for (const char* adv : {R"({"port": "1883"})", R"({"timeout": 1.5})", R"({"clean_session": 1})",
                          R"({"lastwill": {"qos": 300}})", R"({"username": 3})"}) {
    std::string task = std::string(R"([{"config": {"ip": "127.0.0.1", "port": 1}, "advance": {}, "devices": [
        {"device": "d", "advance": {"topic": "t", "format": "f"}}]},
      {"config": {}, "advance": )") +
                       adv + R"(, "devices": [{"device": "d", "advance": {"topic": "t", "format": "f"}}]}])";
    MQTTClientDriver d;
    auto err = d.Start(task);
    ASSERT_TRUE(err) << adv;
    // The error text comes from UnmarshalError through TypeError.
    EXPECT_NE(err->find("cannot unmarshal"), std::string::npos) << *err;
  }
  MQTTClientDriver d;
  // An empty array is a valid task with no channels. An object and non-JSON text are both refused.
  EXPECT_FALSE(d.Start("[]"));
  EXPECT_TRUE(d.Start("{}"));
  EXPECT_TRUE(d.Start("not json"));
}

TEST(MqttClientParse, ClientOptions) {
  testsupport::TempDir root;
  SetFilesRoot(root.path());
  BaseStruct b;
  b.IP = "127.0.0.1";
  b.Port = 1883;
  b.Password = "pw";
  utils::mqtt::Options o;
  std::string err;
  ASSERT_TRUE(NewClientOptions(b, o, &err));
  EXPECT_EQ(o.server_uri, "tcp://127.0.0.1:1883");
  EXPECT_TRUE(o.auto_reconnect);
  EXPECT_EQ(o.max_retry, 5s);
  EXPECT_TRUE(o.will.topic.empty());

  b.SSL = false;  // neither null nor an object
  EXPECT_FALSE(NewClientOptions(b, o, &err));

  b.SSL = json::object();
  // Options are reset between calls because NewClientOptions fills only the fields it sets.
  o = {};
  ASSERT_TRUE(NewClientOptions(b, o, &err));
  EXPECT_EQ(o.server_uri, "ssl://127.0.0.1:1883");
  EXPECT_TRUE(o.tls.ca_file.empty());  // the system store
  EXPECT_TRUE(o.tls.cert_file.empty());
  EXPECT_TRUE(o.tls.verify);

  b.SSL = {{"ca", "ca.crt"}, {"cert", "c.crt"}, {"key", "c.key"}};
  b.TlsVerify = false;
  o = {};
  ASSERT_TRUE(NewClientOptions(b, o, &err));
  // The file names land in their fixed subfolders under the files root.
  EXPECT_EQ(o.tls.ca_file, root / "mqtt/ssl/cafile/ca.crt");
  EXPECT_EQ(o.tls.cert_file, root / "mqtt/ssl/certfile/c.crt");
  EXPECT_EQ(o.tls.key_file, root / "mqtt/ssl/keyfile/c.key");
  EXPECT_FALSE(o.tls.verify);

  b.SSL = {{"ca", "ca.crt"}, {"cert", "c.crt"}};  // no key: one-way TLS
  o = {};
  ASSERT_TRUE(NewClientOptions(b, o, &err));
  EXPECT_TRUE(o.tls.cert_file.empty());

  // A ".." segment is refused before any path is built.
  b.SSL = {{"ca", "../../etc/ssl/x.pem"}};
  EXPECT_FALSE(NewClientOptions(b, o, &err));
  // Clears the process-wide root so that later tests see the working directory.
  SetFilesRoot("");
}

TEST(MqttClientParse, RegisteredUnderBothKeys) {
  Register();
  for (const char* key : {"MQTTClient", "zorvex"}) {
    auto create = Lookup(key);
    ASSERT_TRUE(create) << key;
    auto p = create();
    // The factory result must support both the input and the write interface.
    EXPECT_TRUE(dynamic_cast<MQTTClientDriver*>(p.get())) << key;
    EXPECT_TRUE(dynamic_cast<IInputWritePlugin*>(p.get())) << key;
  }
}

// ---- against a broker ---------------------------------------------------

class MqttClientLive : public ::testing::Test {
 protected:
  // Lays out the folders that RootPath expects. a.js emits one record per binding of the topic;
  // b.js emits a single record naming the topic. empty.js yields "[]", undef.js ends in a
  // statement rather than a record array, and blank.js is an empty file. mark.js echoes probes so
  // that tests can tell when everything before a probe has been handled.
  void SetUp() override {
    SetFilesRoot(root_.path());
    fs::create_directories(root_ / "mqtt/receivData");
    for (const char* d : {"cafile", "certfile", "keyfile"})
      fs::create_directories(root_ / (std::string("mqtt/ssl/") + d));
    // every binding of the topic, with the attribute name and the payload
    Write("a.js",
          "var out = [];\n"
          "for (var d in tags) for (var k in tags[d])\n"
          "  out.push({id: tags[d][k].id, status: 192, val: k + '=' + data, timestamp: 7});\n"
          "JSON.stringify(out)");
    Write("b.js", "JSON.stringify([{id: 'B', status: 192, val: 'B:' + currentTopic + ':' + data, timestamp: 8}])");
    Write("empty.js", "'[]'");
    Write("undef.js", "var x = 1;");
    Write("blank.js", "");
    Write("mark.js", "JSON.stringify([{id: 'mark', status: 192, val: data, timestamp: 9}])");
  }
  // Resets the process-wide root so it does not leak into other tests.
  void TearDown() override { SetFilesRoot(""); }

  void Write(const std::string& name, const std::string& text) {
    std::ofstream(root_ / ("mqtt/receivData/" + name)) << text;
  }
  void CopySsl(const std::string& from, const std::string& to) {
    fs::copy_file(from, root_ / ("mqtt/ssl/" + to), fs::copy_options::overwrite_existing);
  }

  // The channel of the live tests; `advance` and `config` vary.
  static std::string Task(const json& advance, const json& config) {
    // dev1 and dev2 share "t/a" and "a.js", so one run serves both, while dev3 adds a second run
    // of "t/a" with b.js. nothere.js does not exist at first. The bound tags are dev1.temp,
    // dev2.hum and dev4.x, so an error batch holds 3 records.
    json devices = json::array({
        {{"device", "dev1"},
         {"advance", {{"topic", "t/a"}, {"format", "a.js"}, {"qos", 1}}},
         {"tags", {{{"id", "dev1.temp"}, {"attributes1", "temp"}}}}},
        {{"device", "dev2"},
         {"advance", {{"topic", "t/a"}, {"format", "a.js"}, {"qos", 1}}},
         {"tags", {{{"id", "dev2.hum"}, {"attributes1", "hum"}}}}},
        {{"device", "dev3"}, {"advance", {{"topic", "t/a"}, {"format", "b.js"}}}},
        {{"device", "dev4"},
         {"advance", {{"topic", "t/empty"}, {"format", "empty.js"}}},
         {"tags", {{{"id", "dev4.x"}, {"attributes1", "x"}}}}},
        {{"device", "dev5"}, {"advance", {{"topic", "t/undef"}, {"format", "undef.js"}}}},
        {{"device", "dev6"}, {"advance", {{"topic", "t/blank"}, {"format", "blank.js"}}}},
        {{"device", "dev7"}, {"advance", {{"topic", "t/missing"}, {"format", "nothere.js"}}}},
        {{"device", "mark"}, {"advance", {{"topic", "t/mark"}, {"format", "mark.js"}, {"qos", 1}}}},
    });
    return json::array({{{"config", config}, {"advance", advance}, {"devices", devices}}}).dump();
  }
  // The client id carries the process id so that it is unique to this test process.
  json PlainAdvance() const {
    // "advance" names a closed port; "config" points at the broker
    return {{"ip", "127.0.0.9"},
            {"port", testsupport::FreeLoopbackPort()},
            {"clientid", "gwtest-in-" + std::to_string(getpid())},
            {"username", broker_.User()},
            {"password", broker_.Password()},
            {"clean_session", true},
            {"keep_alive", 5},
            {"timeout", 5}};
  }

  // Returns null when nothing arrives within `wait`.
  model::RecordsPtr Next(std::chrono::milliseconds wait = 30s) {
    auto r = ch_->RecvFor(wait);
    return r ? *r : nullptr;
  }
  // Publishes probes on "t/mark" until one comes back; everything before it
  // is dropped. True once the channel is subscribed.
  bool Sync(std::chrono::milliseconds wait = 60s) {
    const auto end = std::chrono::steady_clock::now() + wait;
    // Each call uses a new probe text, so an echo left over from an earlier probe cannot count.
    const std::string probe = "probe-" + std::to_string(++probes_);
    while (std::chrono::steady_clock::now() < end) {
      broker_.Publish("t/mark", probe);
      const auto step = std::chrono::steady_clock::now() + 1s;
      // Drains batches for up to 1 s, then publishes the probe again until the overall deadline.
      while (auto b = ch_->RecvUntil(step)) {
        if ((*b)->size() == 1 && (*b)->front().Id == "mark" && (*b)->front().Val == probe) return true;
      }
    }
    return false;
  }
  // Every batch until the next probe comes back.
  std::vector<model::Records> Until(const std::string& probe) {
    broker_.Publish("t/mark", probe);
    std::vector<model::Records> got;
    // Next waits up to 30 s for each batch. A timeout ends the loop and the test is marked failed.
    while (auto b = Next()) {
      if (b->size() == 1 && b->front().Id == "mark" && b->front().Val == probe) return got;
      got.push_back(*b);
    }
    ADD_FAILURE() << "probe " << probe << " never came back";
    return got;
  }
  static bool IsErrorBatch(const model::Records& rs, size_t n) {
    if (rs.size() != n) return false;
    for (const auto& r : rs)
      if (r.Status != 0 || r.Val != "0" || r.Timestamp < 1'600'000'000) return false;
    return true;
  }

  testsupport::Mosquitto broker_;
  testsupport::TempDir root_;
  // What the inputs under test hand over.
  InputTap tap_;
  // An alias for the channel that receives the records the inputs hand over.
  std::shared_ptr<RecordsChannel>& ch_ = tap_.reads;
  int probes_ = 0;
};

TEST_F(MqttClientLive, TemplatesPerTopicAndFormat) {
  MQTTClientDriver d;
  d.SetHandOver(tap_.out);
  ASSERT_FALSE(d.Start(Task(PlainAdvance(), {{"ip", "127.0.0.1"}, {"port", broker_.PlainPort()}})));
  // Templates are only exercised once the probe shows the subscriptions are active.
  ASSERT_TRUE(Sync()) << broker_.Log();

  // Two devices share topic and format: one run; the third device's format: a second run.
  ASSERT_TRUE(broker_.Publish("t/a", "21.5"));
  auto got = Until("m1");
  // One batch comes from a.js (two records) and one from b.js (one record).
  ASSERT_EQ(got.size(), 2u);
  std::map<std::string, std::string> vals;
  for (const auto& b : got)
    for (const auto& r : b) {
      EXPECT_EQ(r.Status, model::QUALITY_GOOD);
      vals[r.Id] = r.Val;
    }
  EXPECT_EQ(vals, (std::map<std::string, std::string>{
                      {"dev1.temp", "temp=21.5"}, {"dev2.hum", "hum=21.5"}, {"B", "B:t/a:21.5"}}));

  // "[]", an empty template and a missing template deliver nothing.
  ASSERT_TRUE(broker_.Publish("t/empty", "x"));
  ASSERT_TRUE(broker_.Publish("t/blank", "x"));
  ASSERT_TRUE(broker_.Publish("t/missing", "x"));
  // t/empty returns "[]", blank.js is empty and nothere.js is missing, so none of them hands
  // anything over.
  EXPECT_TRUE(Until("m2").empty());

  // "undefined" is not a record array: every binding of the channel is marked bad.
  ASSERT_TRUE(broker_.Publish("t/undef", "x"));
  got = Until("m3");
  ASSERT_EQ(got.size(), 1u);
  // All 3 bindings of the channel are marked, not just those of t/undef.
  EXPECT_TRUE(IsErrorBatch(got[0], 3));

  // A template added after its first failed read is used.
  Write("nothere.js", "JSON.stringify([{id: 'late', status: 192, val: data, timestamp: 1}])");
  ASSERT_TRUE(broker_.Publish("t/missing", "now"));
  got = Until("m4");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].front().Id, "late");

  // Writes are dropped.
  d.Write({model::GoWriteItem{}});
}

// A payload over the input's limit (1 MiB, as an MQTT link's default
// "maxPayload") is dropped before any template runs, with an error line that
// names the topic and the size; one at the limit goes through, and so do the
// messages after it.
TEST_F(MqttClientLive, PayloadOverTheLimitIsDroppedWithALine) {
  MQTTClientDriver d;
  d.SetHandOver(tap_.out);
  ASSERT_FALSE(d.Start(Task(PlainAdvance(), {{"ip", "127.0.0.1"}, {"port", broker_.PlainPort()}})));
  ASSERT_TRUE(Sync()) << broker_.Log();
  utils::mqtt::Options o;
  o.server_uri = broker_.PlainUri();
  o.client_id = "gwtest-in-pub-" + std::to_string(getpid());
  o.username = broker_.User();
  o.password = broker_.Password();
  std::string err;
  auto pub = utils::mqtt::Client::Create(o, {}, &err);
  ASSERT_TRUE(pub) << err;
  ASSERT_TRUE(pub->Connect().ok());

  const struct {
    size_t size;
    bool passes;
  } cases[] = {{utils::mqtt::kDefaultMaxPayload, true}, {utils::mqtt::kDefaultMaxPayload + 1, false}, {3, true}};
  // Captures stdout so that the log line about the dropped payload can be checked.
  testing::internal::CaptureStdout();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    ASSERT_TRUE(pub->Publish("t/mark", std::string(c.size, 'y'), 1, false, 20s).ok());
    auto got = Until("after-" + std::to_string(c.size));
    if (c.passes) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].front().Val.size(), c.size);
    } else {
      EXPECT_TRUE(got.empty());
    }
  }
  const std::string out = testing::internal::GetCapturedStdout();
  // 1048577 is kDefaultMaxPayload + 1, the one size that is dropped.
  EXPECT_NE(out.find("message on t/mark of 1048577 bytes dropped, larger than 1048576 bytes"), std::string::npos)
      << out.substr(0, 2000);
  // The payload exactly at the limit produced no drop line.
  EXPECT_EQ(out.find("of 1048576 bytes dropped"), std::string::npos);
}

TEST_F(MqttClientLive, BrokerRestartMarksTagsBadAndResubscribes) {
  MQTTClientDriver d;
  d.SetHandOver(tap_.out);
  ASSERT_FALSE(d.Start(Task(PlainAdvance(), {{"ip", "127.0.0.1"}, {"port", broker_.PlainPort()}})));
  ASSERT_TRUE(Sync()) << broker_.Log();

  // The broker restart should trigger OnLost, which hands over the error batch.
  broker_.Restart();  // no persistence: the subscriptions are gone with it
  model::RecordsPtr b;
  // Skips any batches that arrive before the error batch, such as late probe echoes.
  while ((b = Next()) && !IsErrorBatch(*b, 3)) {
  }
  ASSERT_TRUE(b) << "no error batch after the broker went away";
  std::set<std::string> ids;
  for (const auto& r : *b) ids.insert(r.Id);
  // The marked tags span both "t/a" and "t/empty", because SetErrors walks every topic of the
  // channel.
  EXPECT_EQ(ids, (std::set<std::string>{"dev1.temp", "dev2.hum", "dev4.x"}));

  // Works only because OnConnected subscribes again after the automatic reconnect.
  ASSERT_TRUE(Sync()) << "not subscribed again after the restart";
  ASSERT_TRUE(broker_.Publish("t/a", "3"));
  // Both templates of "t/a" deliver again. QoS 1 is at least once: a message
  // (this one or a probe) may come a second time, so copies are let pass.
  const std::map<std::string, std::string> fromA{{"dev1.temp", "temp=3"}, {"dev2.hum", "hum=3"}};
  const std::map<std::string, std::string> fromB{{"B", "B:t/a:3"}};
  int seenA = 0, seenB = 0;
  for (const auto& batch : Until("after")) {
    std::map<std::string, std::string> vals;
    for (const auto& r : batch) vals[r.Id] = r.Val;
    if (vals == fromA) {
      ++seenA;
    } else if (vals == fromB) {
      ++seenB;
    } else {
      EXPECT_TRUE(vals.size() == 1 && vals.count("mark")) << "unexpected batch of " << batch.size();
    }
  }
  EXPECT_GE(seenA, 1);
  EXPECT_GE(seenB, 1);
}

TEST_F(MqttClientLive, TlsWithCaAndClientCertificate) {
  CopySsl(broker_.CaFile(), "cafile/ca.crt");
  CopySsl(broker_.ClientCertFile(), "certfile/client.crt");
  CopySsl(broker_.ClientKeyFile(), "keyfile/client.key");
  {
    auto adv = PlainAdvance();
    adv["ssl"] = {{"ca", "ca.crt"}};
    MQTTClientDriver d;
    d.SetHandOver(tap_.out);
    ASSERT_FALSE(d.Start(Task(adv, {{"ip", "127.0.0.1"}, {"port", broker_.TlsPort()}})));
    ASSERT_TRUE(Sync()) << "one-way TLS\n" << broker_.Log();
  }
  {
    auto adv = PlainAdvance();
    // The mutual-TLS run drops the password login and connects with the client certificate and
    // key.
    adv.erase("username");
    adv.erase("password");
    adv["ssl"] = {{"ca", "ca.crt"}, {"cert", "client.crt"}, {"key", "client.key"}};
    MQTTClientDriver d;
    d.SetHandOver(tap_.out);
    ASSERT_FALSE(d.Start(Task(adv, {{"ip", "127.0.0.1"}, {"port", broker_.MutualTlsPort()}})));
    ASSERT_TRUE(Sync()) << "TLS with a client certificate\n" << broker_.Log();
  }
}

TEST_F(MqttClientLive, TlsRefusedForWrongCa) {
  CopySsl(broker_.OtherCaFile(), "cafile/other.crt");
  auto adv = PlainAdvance();
  adv["ssl"] = {{"ca", "other.crt"}};
  MQTTClientDriver d;
  d.SetHandOver(tap_.out);
  ASSERT_FALSE(d.Start(Task(adv, {{"ip", "127.0.0.1"}, {"port", broker_.TlsPort()}})));
  // Connect failure: the bindings are marked bad, twice (the retry after 5 s).
  for (int i = 0; i < 2; ++i) {
    auto b = Next();
    ASSERT_TRUE(b);
    EXPECT_TRUE(IsErrorBatch(*b, 3));
  }
  broker_.Publish("t/a", "1");
  // The connection never succeeded, so nothing was subscribed and nothing arrives.
  EXPECT_FALSE(Next(1s));  // never subscribed
}

TEST_F(MqttClientLive, RefusedSubscriptionLeavesTheOthers) {
  // "forbidden/x" is refused by the broker on its ACL port, while "t/mark" is allowed, so Sync
  // still succeeds.
  json devices = json::array({
      {{"device", "no"}, {"advance", {{"topic", "forbidden/x"}, {"format", "b.js"}}}},
      {{"device", "mark"}, {"advance", {{"topic", "t/mark"}, {"format", "mark.js"}, {"qos", 1}}}},
  });
  auto adv = PlainAdvance();
  json task = json::array(
      {{{"config", {{"ip", "127.0.0.1"}, {"port", broker_.AclPort()}}}, {"advance", adv}, {"devices", devices}}});
  MQTTClientDriver d;
  d.SetHandOver(tap_.out);
  ASSERT_FALSE(d.Start(task.dump()));
  ASSERT_TRUE(Sync()) << broker_.Log();
  ASSERT_TRUE(broker_.Publish("forbidden/x", "1"));
  // Nothing from the refused topic appears before the probe returns.
  EXPECT_TRUE(Until("after").empty());
}

TEST_F(MqttClientLive, WrongSslKindNeverConnects) {
  auto adv = PlainAdvance();
  // `false` is neither null nor an object, so Build fails and ConnectAttempt stops without
  // re-arming.
  adv["ssl"] = false;
  MQTTClientDriver d;
  d.SetHandOver(tap_.out);
  ASSERT_FALSE(d.Start(Task(adv, {{"ip", "127.0.0.1"}, {"port", broker_.PlainPort()}})));
  broker_.Publish("t/mark", "x");
  // The existing comment covers it: no client means no error marking either.
  EXPECT_FALSE(Next(2s));  // no client, no error marking, nothing
}

}  // namespace
}  // namespace left::inputs::mqttClient
