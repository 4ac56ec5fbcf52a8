/*
 * Tests the link configuration records and the MQTT framework built on them. They cover the
 * decoding rules of DecodeBaseStruct and MaskConfigText on valid, broken and deeply nested text.
 * They also cover BuildClientOptions with the TLS folder, and MQTTTopicsBase driven by fake topic
 * classes that record every call. Registrations and the TLS folder are process-wide, so the tests
 * that change them restore them before ending.
 */
#include "right/outputs/mqttService/mqtt_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "right/outputs/mqttService/link_base.h"
#include "right/outputs/mqttService/topics_base.h"

namespace right::outputs::mqttService {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(BaseStruct, DecodesKeysWithoutRegardToCaseAndIgnoresOthers) {
  BaseStruct b;
  std::string err;
  // Mixed-case keys, the unknown "other" key and an unknown "x" inside the will all decode without
  // error.
  ASSERT_TRUE(DecodeBaseStruct(R"({"IP":"10.0.0.1","Port":1883,"CLIENTID":"c1","userName":"u","PassWord":"p",
    "clean_session":true,"Keep_Alive":30,"timeout":7,"remark":"r","other":[1,2],
    "lastWill":{"Topic":"w/t","MESSAGE":"bye","qos":1,"retain":true,"x":0}})",
                               b, &err))
      << err;
  EXPECT_EQ(b.IP, "10.0.0.1");
  EXPECT_EQ(b.Port, 1883);
  EXPECT_EQ(b.Clientid, "c1");
  EXPECT_EQ(b.Username, "u");
  EXPECT_EQ(b.Password, "p");
  EXPECT_TRUE(b.CleanSession);
  EXPECT_EQ(b.KeepAlive, 30);
  EXPECT_EQ(b.Timeout, 7);
  EXPECT_EQ(b.Remark, "r");
  // Keys absent from the text keep their defaults: no SSL, verification on, and a 1 MiB payload
  // limit.
  EXPECT_TRUE(b.SSL.is_null());
  EXPECT_TRUE(b.TlsVerify);
  EXPECT_EQ(b.MaxPayload, 1 << 20);
  EXPECT_EQ(b.Lastwill, (LastwillStruct{1, true, "w/t", "bye"}));
}

TEST(BaseStruct, LaterKeyWinsAndNullLeavesTheField) {
  BaseStruct b;
  ASSERT_TRUE(
      DecodeBaseStruct(R"({"port":1,"PORT":2,"ip":"h","IP":null,"ssl":{"ca":"a.crt"},"tlsVerify":false,"maxPayload":4096})", b, nullptr));
  // "PORT" comes after "port", so 2 wins; "IP":null keeps "h".
  EXPECT_EQ(b.Port, 2);
  EXPECT_EQ(b.MaxPayload, 4096);
  EXPECT_EQ(b.IP, "h");
  // The SSL object is kept as a plain JSON value and is not checked at this stage.
  EXPECT_EQ(b.SSL, nlohmann::json({{"ca", "a.crt"}}));
  EXPECT_FALSE(b.TlsVerify);
}

TEST(BaseStruct, RejectsValuesOfTheWrongKind) {
  struct Case {
    const char* json;
    const char* what;
  } cases[] = {
      {R"({"port":"1883"})", "port"},
      {R"({"keep_alive":1.5})", "keep_alive"},
      {R"({"clean_session":1})", "clean_session"},
      {R"({"lastwill":{"qos":256}})", "lastwill.qos"},
      {R"({"lastwill":{"qos":-1}})", "lastwill.qos"},
      {R"({"lastwill":"x"})", "lastwill"},
      {R"({"username":5})", "username"},
      {R"({"tlsVerify":"no"})", "tlsVerify"},
      {R"({"maxPayload":0})", "maxPayload"},
      {R"([1,2])", "array"},
      {R"({"port":)", "parse"},
      {"", "parse"},
  };
  // Each case covers one rejection path: a quoted number, a fraction, a number for a bool, QoS
  // above and below 0..255, a non-object will, maxPayload below 1, a non-object root, and
  // truncated and empty text.
  for (const auto& c : cases) {
    BaseStruct b;
    std::string err;
    EXPECT_FALSE(DecodeBaseStruct(c.json, b, &err)) << c.json;
    EXPECT_FALSE(err.empty()) << c.json;
    // A failed decode leaves the target exactly as it was.
    EXPECT_EQ(b, BaseStruct{}) << c.json;
  }
  BaseStruct b;
  // The text "null" decodes successfully and changes nothing.
  EXPECT_TRUE(DecodeBaseStruct("null", b, nullptr));
}

TEST(BaseStruct, ConfigTextIsMaskedForLogs) {
  struct Case {
    std::string text;
    std::string hidden;
  } cases[] = {
      {R"({"ip":"h","Password":"s3cr3t-pw","port":"1"})", "s3cr3t-pw"},
      {R"({"ip":"h","password":"s3cr3t-pw","port":)", "s3cr3t-pw"},
      {R"({"PASSWORD" : "a\"quoted\"pw", broken)", "quoted"},
      {R"({"password": 98765, "x")", "98765"},
      {R"({"nested":{"secret":"k3y-k3y"}})", "k3y-k3y"},
  };
  // The first case parses and is masked through the tree. The others do not parse and go through
  // the regex, which covers escaped quotes and an unquoted number.
  for (const auto& c : cases) {
    std::string masked = MaskConfigText(c.text);
    EXPECT_THAT(masked, Not(HasSubstr(c.hidden))) << c.text;
    EXPECT_THAT(masked, HasSubstr("******")) << c.text;
  }
  // Members other than secrets survive masking.
  EXPECT_THAT(MaskConfigText(R"({"ip":"h"})"), HasSubstr("\"h\""));
}

// A link configuration column holding JSON nested 100,000 levels deep: the
// decoding fails with a clear error and the masking for the log line still
// hides the password, neither runs out of stack.
TEST(BaseStruct, DeeplyNestedConfigurationIsRefused) {
  // Balanced brackets 100,000 levels deep, placed after the password; masking must still hide the
  // password once parsing refuses the text.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string text = R"({"password":"s3cr3t-pw","ssl":)" + deep + "}";
  BaseStruct b;
  std::string err;
  EXPECT_FALSE(DecodeBaseStruct(text, b, &err));
  // The failure names the parser's 128-level limit.
  EXPECT_THAT(err, HasSubstr("nesting deeper than 128 levels"));
  const std::string masked = MaskConfigText(text);
  EXPECT_THAT(masked, Not(HasSubstr("s3cr3t-pw")));
  EXPECT_THAT(masked, HasSubstr("******"));
}

TEST(ClientOptions, SchemeTlsFilesAndWill) {
  // SetSSLDir adds the trailing slash, which gives paths under "/ssl/".
  SetSSLDir("/ssl");
  utils::mqtt::Options o;
  BaseStruct b;
  b.IP = "127.0.0.1";
  b.Port = 1883;
  // QoS, retain and message with an empty topic must yield no will.
  b.Lastwill = {1, true, "", "gone"};  // no topic: no will
  ASSERT_TRUE(BuildClientOptions(b, "L", o, nullptr));
  EXPECT_EQ(o.server_uri, "tcp://127.0.0.1:1883");
  EXPECT_TRUE(o.will.topic.empty());
  // Timeout 0 falls back to 30 s.
  EXPECT_EQ(o.connect_timeout, std::chrono::seconds(30));

  b.SSL = nlohmann::json::object();
  b.Lastwill.Topic = "w";
  b.Timeout = 4;
  utils::mqtt::Options t;
  ASSERT_TRUE(BuildClientOptions(b, "L", t, nullptr));
  EXPECT_EQ(t.server_uri, "ssl://127.0.0.1:1883");
  EXPECT_EQ(t.tls.ca_file, "");
  EXPECT_TRUE(t.tls.verify);
  EXPECT_EQ(t.will.topic, "w");
  EXPECT_EQ(t.will.payload, "gone");
  EXPECT_EQ(t.will.qos, 1);
  EXPECT_TRUE(t.will.retained);
  EXPECT_EQ(t.connect_timeout, std::chrono::seconds(4));

  // Each file lands in its own subfolder, and tlsVerify false reaches the options.
  b.SSL = {{"ca", "ca.crt"}, {"cert", "c.crt"}, {"key", "c.key"}};
  b.TlsVerify = false;
  utils::mqtt::Options m;
  ASSERT_TRUE(BuildClientOptions(b, "L", m, nullptr));
  EXPECT_EQ(m.tls.ca_file, "/ssl/cafile/ca.crt");
  EXPECT_EQ(m.tls.cert_file, "/ssl/certfile/c.crt");
  EXPECT_EQ(m.tls.key_file, "/ssl/keyfile/c.key");
  EXPECT_FALSE(m.tls.verify);

  // Without a key, both cert and key are cleared and an info line is printed, which is captured
  // from stdout.
  b.SSL = {{"ca", "ca.crt"}, {"cert", "c.crt"}};  // no key: one-way
  utils::mqtt::Options one;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(BuildClientOptions(b, "L", one, nullptr));
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("单向SSL"));
  EXPECT_EQ(one.tls.cert_file, "");
  EXPECT_EQ(one.tls.key_file, "");

  // Bad SSL values: three that are not objects, two names with path separators, and a non-text
  // entry.
  for (nlohmann::json bad :
       {nlohmann::json("x"), nlohmann::json(true), nlohmann::json::array(), nlohmann::json{{"ca", "../../etc/passwd"}},
        nlohmann::json{{"key", "/etc/k"}}, nlohmann::json{{"cert", 5}}}) {
    b.SSL = bad;
    utils::mqtt::Options x;
    std::string err;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(BuildClientOptions(b, "L", x, &err)) << bad.dump();
    // Output is captured only to keep the logged warnings out of the test output.
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(err.empty());
  }
  // Restores the default folder, since SSLDir is shared by all tests.
  SetSSLDir("mqtt/ssl/");
}

// A publish topic that records the framework's calls.
struct Calls {
  // Every call on every fake, in call order.
  std::vector<std::string> log;
};

// Records each call as its name, the topic and any argument, such as "Tags rt1 a b".
class FakePub : public IPubRealDataTopic {
 public:
  FakePub(Calls* c, std::string cls, std::string topic) : c_(c), cls_(std::move(cls)), topic_(std::move(topic)) {}
  std::string ClassName() override { return cls_; }
  Error Run(const ClientPtr&) override {
    c_->log.push_back("Run " + topic_);
    return std::nullopt;
  }
  void Stop() override { c_->log.push_back("Stop " + topic_); }
  void SetHasHistoryTopic(bool has) override { c_->log.push_back("History " + topic_ + (has ? " 1" : " 0")); }
  void SetLinkState(bool on) override { c_->log.push_back("State " + topic_ + (on ? " 1" : " 0")); }
  void SetRelationTags(std::vector<std::string> tags) override {
    std::string s = "Tags " + topic_;
    for (auto& t : tags) s += " " + t;
    c_->log.push_back(s);
  }

 private:
  Calls* c_;
  std::string cls_, topic_;
};

// Records subscribe and unsubscribe calls with the topic; both succeed.
class FakeSub : public ISubTopic {
 public:
  FakeSub(Calls* c, std::string topic) : c_(c), topic_(std::move(topic)) {}
  std::string ClassName() override { return "Fake"; }
  Error Subscribe(const ClientPtr&) override {
    c_->log.push_back("Sub " + topic_);
    return std::nullopt;
  }
  Error UnSubscribe(const ClientPtr&) override {
    c_->log.push_back("Unsub " + topic_);
    return std::nullopt;
  }

 private:
  Calls* c_;
  std::string topic_;
};

TEST(TopicsBase, BuildsTopicsFromRegisteredClassesAndDrivesThemInOrder) {
  Calls calls;
  for (const char* cls : {"RealData", "History", "Event"}) {
    // Each creator checks that the link struct reaches it.
    AddPubTopic(cls, [&calls, cls](const LinkStruct& l, const PublishStruct& row) {
      EXPECT_EQ(l.Name, "L");
      return std::make_shared<FakePub>(&calls, cls, row.Topic);
    });
  }
  AddSubTopic("Write", [&calls](const LinkStruct&, const SubscribeStruct& row) {
    return std::make_shared<FakeSub>(&calls, row.Topic);
  });
  LinkStruct link;
  link.Name = "L";
  // Row 3 has no topic and row 4 has an unregistered class, so both are dropped. That leaves two
  // RealData topics and three other publish topics.
  std::vector<PublishStruct> pubs = {
      {1, "rt1", "RealData", 0, false, "", ""}, {2, "h1", "History", 0, false, "", ""},
      {3, "", "Event", 0, false, "", ""},       {4, "u1", "Unknown", 0, false, "", ""},
      {5, "rt2", "RealData", 0, false, "", ""}, {6, "h2", "History", 0, false, "", ""},
      {7, "ev", "Event", 0, false, "", ""},
  };
  // Only w1 is kept: row 2 has no topic and row 3 has an unknown class.
  std::vector<SubscribeStruct> subs = {
      {1, "w1", "Write", 0, "", "", {}}, {2, "", "Write", 0, "", "", {}}, {3, "n1", "Nope", 0, "", "", {}}};
  // Row 1 is a RealData row and gets its tags. Row 7 is an Event row, and row 5 has no entry.
  RelationTagsMap tags{{1, {"a", "b"}}, {7, {"x"}}};
  MQTTTopicsBase t;
  t.Start(link, pubs, subs, tags);
  EXPECT_TRUE(t.HasHistory());
  EXPECT_EQ(t.RealDataComponents().size(), 2u);
  EXPECT_EQ(t.PubComponents().size(), 3u);  // h1, h2, ev
  EXPECT_EQ(t.SubComponents().size(), 1u);
  // only rt1 has tags; rt2 gets no call, the Event row none either
  EXPECT_THAT(calls.log, ElementsAre("Tags rt1 a b"));

  calls.log.clear();
  // A null client is enough because the fakes ignore it.
  t.StartRealUpload(nullptr, "L");
  t.Run(nullptr);
  t.SetConnected(true);
  t.Stop(nullptr);
  t.SetConnected(false);
  t.StopRealUpload();
  // The order shows each phase. StartRealUpload sets the history flag and runs each RealData
  // topic. Run starts the other publish topics, then subscribes, and SetConnected(true) marks
  // RealData connected. Stop stops and unsubscribes in the same order, and SetConnected(false)
  // marks RealData disconnected. StopRealUpload stops RealData last.
  EXPECT_THAT(calls.log, ElementsAre("History rt1 1", "Run rt1", "History rt2 1", "Run rt2",  // link start
                                     "Run h1", "Run h2", "Run ev", "Sub w1",                  // connect
                                     "State rt1 1", "State rt2 1",                            //
                                     "Stop h1", "Stop h2", "Stop ev", "Unsub w1",             // loss
                                     "State rt1 0", "State rt2 0",                            //
                                     "Stop rt1", "Stop rt2"));                                // end
  // Unregisters the fakes so later tests do not find them.
  for (const char* cls : {"RealData", "History", "Event"}) RemovePubTopic(cls);
  RemoveSubTopic("Write");
}

TEST(TopicsBase, WithoutHistoryRowTheRealDataTopicsAreToldSo) {
  Calls calls;
  AddPubTopic("RealData", [&calls](const LinkStruct&, const PublishStruct& row) {
    return std::make_shared<FakePub>(&calls, "RealData", row.Topic);
  });
  MQTTTopicsBase t;
  // The History row's class is not registered, since the previous test removed it, so this link
  // has no history topic.
  t.Start({}, {{1, "rt", "RealData", 0, false, "", ""}, {2, "h", "History", 0, false, "", ""}}, {}, {});
  EXPECT_FALSE(t.HasHistory());  // "History" is not registered here
  t.StartRealUpload(nullptr, "L");
  // So the RealData topic is told there is no history before it runs.
  EXPECT_THAT(calls.log, ElementsAre("History rt 0", "Run rt"));
  RemovePubTopic("RealData");
}

TEST(Operations, WithoutClientFailAndLog) {
  testing::internal::CaptureStdout();
  // Each helper called with a null client must return an error and log a failure line that names
  // its topic.
  auto e1 = PublishTimeout(nullptr, "t/p", 1, false, "x");
  auto e2 = SubscribeTimeout(nullptr, "t/s", 1, nullptr);
  auto e3 = UnsubscribeTimeout(nullptr, "t/u");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(e1 && e2 && e3);
  EXPECT_THAT(out, HasSubstr("Publish failure topic:t/p,error："));
  EXPECT_THAT(out, HasSubstr("Subscribe failure topic:t/s,error："));
  EXPECT_THAT(out, HasSubstr("UnSubscribe failure topic:t/u,error："));
}

}  // namespace
}  // namespace right::outputs::mqttService
