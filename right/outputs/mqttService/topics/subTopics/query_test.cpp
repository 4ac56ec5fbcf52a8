/*
 * Tests Inquire and Reboot end to end against a local Mosquitto broker. The gateway client
 * subscribes the topic, the platform client publishes requests, and a subscriber on "answer/#"
 * records what comes back. An echo template returns the payload unchanged, or throws for "throw",
 * so each case's payload is itself the template's answer. A RebootGuard counts restarts instead of
 * rebooting, and each test runs in a private directory that holds the templates. The last test
 * checks that all four classes can be found and built by name.
 */
#include "right/outputs/mqttService/topics/subTopics/query.h"

#include <gtest/gtest.h>

#include <optional>

#include "right/outputs/mqttService/topics/subTopics/subTopics.h"
#include "right/outputs/mqttService/topics/subTopics/test_helpers.h"

namespace right::outputs::mqttService::topics::subTopics {
namespace {

using namespace subtopics_test;

// The template answers with the payload itself, or throws for "throw": the
// platform's message picks the case.
constexpr const char* kEchoTemplate = R"JS(
if (data === "throw") throw new Error("boom");
data;
)JS";

class StatusTopicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Templates are written before any topic is constructed, because the constructors read them
    // once.
    WriteFile(dir_.path() / "mqtt/inquire/echo.js", kEchoTemplate);
    WriteFile(dir_.path() / "mqtt/Reboot/echo.js", kEchoTemplate);
    WriteFile(dir_.path() / "mqtt/inquire/empty.js", "");
    gateway_ = Connect(broker_, "gw");
    platform_ = Connect(broker_, "platform");
    ASSERT_TRUE(gateway_ && platform_);
  }
  SubscribeStruct Row(const std::string& topic, const std::string& cls, const std::string& tmpl) {
    SubscribeStruct row;
    row.Topic = topic;
    row.Class = cls;
    row.Qos = 1;
    row.Template = tmpl;
    // Answers go to "answer/<topic>" at QoS 1, which the "answer/#" subscriber catches.
    row.Response = {"answer/" + topic, 1, false, ""};
    return row;
  }
  void Send(const std::string& topic, const std::string& payload, bool retained = false) {
    auto r = platform_->Publish(topic, payload, 1, retained, 20s);
    ASSERT_TRUE(r.ok()) << r.error;
  }
  // Sends a marker behind the case just sent and waits for its answer: the
  // answers on "answer/<topic>" since the marker before are the case's.
  std::optional<std::vector<std::string>> CaseAnswers(const testsupport::MosquittoSub& sub, const std::string& topic) {
    // The counter makes every marker unique, so it can be found again among the recorded answers.
    const std::string m = "marker-" + std::to_string(marker_++);
    // The marker is itself a valid request, so the echo template answers with the marker text. On
    // a Reboot topic the marker also causes a restart.
    Send(topic, R"({"status":true,"message":")" + m + R"("})");
    const std::string answers = "answer/" + topic;
    // Once the marker's answer is the latest one, any answer from the case before it has already
    // arrived, given that answers on one topic arrive in publish order.
    if (!WaitUntil([&] {
          auto p = Payloads(sub, answers);
          return !p.empty() && p.back() == m;
        }))
      return std::nullopt;
    auto p = Payloads(sub, answers);
    std::vector<std::string> since;
    // The walk starts one before the marker and stops at the previous marker. For example,
    // [marker-0, "pong", marker-1] yields ["pong"]. Before the first marker it runs to the start
    // of the list.
    for (size_t i = p.size() - 1; i-- > 0 && p[i].rfind("marker-", 0) != 0;) since.insert(since.begin(), p[i]);
    return since;
  }

  InDir dir_;
  testsupport::Mosquitto broker_;
  RebootGuard reboots_;
  std::shared_ptr<utils::mqtt::Client> gateway_, platform_;
  int marker_ = 0;
};

TEST_F(StatusTopicTest, InquireAnswersOnlyStatusTrueWithAText) {
  testsupport::MosquittoSub sub(broker_, {"answer/#"});
  auto topic = std::make_shared<QueryTopic>(LinkStruct{}, Row("inq", kClassInquire, "echo.js"));
  ASSERT_EQ(topic->ClassName(), "Inquire");
  // Subscribe returns an Error that is false on success.
  ASSERT_FALSE(topic->Subscribe(gateway_));
  const struct {
    const char* payload;
    const char* answer;  // nullptr: nothing published
  } cases[] = {
      {R"({"status":true,"message":"pong"})", "pong"},
      {R"({"status":true,"message":"{\"a\":1}"})", R"({"a":1})"},
      {R"({"status":false,"message":"no"})", nullptr},
      {R"({"status":"true","message":"no"})", nullptr},
      {R"({"message":"no"})", nullptr},
      {R"({"status":true})", nullptr},
      {R"({"status":true,"message":null})", nullptr},
      {R"({"status":true,"message":{"a":1}})", nullptr},  // only a text can be published
      {"not json", nullptr},
      {"[1]", nullptr},
      {"throw", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    Send("inq", c.payload);
    auto since = CaseAnswers(sub, "inq");
    ASSERT_TRUE(since);
    if (c.answer) {
      EXPECT_EQ(*since, std::vector<std::string>{c.answer});
    } else {
      EXPECT_TRUE(since->empty());
    }
  }
  // Inquire never causes a restart, whatever the answer.
  EXPECT_EQ(reboots_->Count(), 0);
  ASSERT_FALSE(topic->UnSubscribe(gateway_));
}

// An answer whose "message" nests 100,000 levels deep (about 200 KB): refused
// with an error line that quotes only its start, and the topic goes on.
TEST_F(StatusTopicTest, DeeplyNestedAnswersAreRefused) {
  // The text opens 100,000 arrays inside "message" and closes them again, far beyond the 128
  // levels that are allowed.
  const std::string deep = R"({"status":true,"message":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  testsupport::MosquittoSub sub(broker_, {"answer/#"});
  auto inquire = std::make_shared<QueryTopic>(LinkStruct{}, Row("inq", kClassInquire, "echo.js"));
  auto reboot = std::make_shared<RebootTopic>(LinkStruct{}, Row("rb", kClassReboot, "echo.js"));
  ASSERT_FALSE(inquire->Subscribe(gateway_));
  testing::internal::CaptureStdout();
  // The messages are given to OnMessage directly, so the broker's payload limit plays no part
  // here.
  inquire->OnMessage(gateway_, utils::mqtt::Message{"inq", deep});
  EXPECT_FALSE(reboot->OnMessage(gateway_, utils::mqtt::Message{"rb", deep}));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("JSON nested deeper than 128 levels refused: {\"status\":true,\"message\":[[["), std::string::npos)
      << out.substr(0, 2000);
  // An output under 4000 bytes shows that the roughly 200 KB text was not quoted whole.
  EXPECT_LT(out.size(), 4000u);
  EXPECT_EQ(reboots_->Count(), 0);
  // A normal request through the broker afterwards shows that the topic still answers.
  Send("inq", R"({"status":true,"message":"still here"})");
  EXPECT_EQ(sub.WaitFor("answer/inq"), "still here");
  ASSERT_FALSE(inquire->UnSubscribe(gateway_));
}

// Requests over the link's "maxPayload" reach Inquire and Reboot through the
// broker without their payload and are refused by their size as received:
// no answer, no restart; the topics go on.
TEST_F(StatusTopicTest, OversizedRequestsThroughTheBrokerAreRefused) {
  testsupport::MosquittoSub sub(broker_, {"answer/#"});
  LinkStruct link;
  // 64 << 10 is 65536, the limit the expected log line names.
  link.MaxPayload = 64 << 10;
  auto inquire = std::make_shared<QueryTopic>(link, Row("inq", kClassInquire, "echo.js"));
  auto reboot = std::make_shared<RebootTopic>(link, Row("rb", kClassReboot, "echo.js"));
  ASSERT_FALSE(inquire->Subscribe(gateway_));
  ASSERT_FALSE(reboot->Subscribe(gateway_));
  const std::string big = R"({"status":true,"message":")" + std::string(1 << 20, 'x') + R"("})";
  testing::internal::CaptureStdout();
  Send("inq", big);
  Send("rb", big);
  // One marker, sent after both oversized requests, shows that the Inquire request produced no
  // answer.
  auto since = CaseAnswers(sub, "inq");
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(since);
  EXPECT_TRUE(since->empty());
  for (const char* t : {"inq", "rb"}) {
    // The log gives the received size, which is the full 1 MiB payload plus its JSON framing.
    EXPECT_NE(out.find("subscribe topic [" + std::string(t) + "]: request of " + std::to_string(big.size()) +
                       " bytes refused, the link takes at most 65536"),
              std::string::npos)
        << out.substr(0, 2000);
  }
  EXPECT_EQ(reboots_->Count(), 0);
  EXPECT_TRUE(Payloads(sub, "answer/rb").empty());
  ASSERT_FALSE(inquire->UnSubscribe(gateway_));
  ASSERT_FALSE(reboot->UnSubscribe(gateway_));
}

TEST_F(StatusTopicTest, InquireWithoutTemplateDoesNothing) {
  // A missing file and an empty file lead to the same logged error.
  for (const char* tmpl : {"missing.js", "empty.js"}) {
    auto topic = std::make_shared<QueryTopic>(LinkStruct{}, Row("inq", kClassInquire, tmpl));
    testing::internal::CaptureStdout();
    topic->OnMessage(gateway_, utils::mqtt::Message{"inq", R"({"status":true,"message":"x"})"});
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("查询主题：[inq]内容为空, 请检查模板文件路径是否正确"), std::string::npos) << out;
  }
}

TEST_F(StatusTopicTest, RebootRestartsAfterTheAnswer) {
  testsupport::MosquittoSub sub(broker_, {"answer/#"});
  auto topic = std::make_shared<RebootTopic>(LinkStruct{}, Row("boot", kClassReboot, "echo.js"));
  ASSERT_EQ(topic->ClassName(), "Reboot");
  // A retained command is there before the subscription: ignored.
  Send("boot", R"({"status":true,"message":"retained"})", /*retained=*/true);
  ASSERT_FALSE(topic->Subscribe(gateway_));
  const struct {
    const char* payload;
    const char* answer;
    bool restarts;
  } cases[] = {
      {R"({"status":true,"message":"bye"})", "bye", true},
      {R"({"status":true})", nullptr, true},
      {R"({"status":true,"message":{"a":1}})", nullptr, true},  // the publish fails, the restart stays
      {R"({"status":false,"message":"no"})", nullptr, false},
      {R"({"status":1})", nullptr, false},
      {"not json", nullptr, false},
      {"throw", nullptr, false},
  };
  int expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    Send("boot", c.payload);
    // Waiting for this restart to end before the marker is sent matters: a request made while a
    // restart is still running would be dropped, and the marker's own restart would go uncounted.
    if (c.restarts) {
      ASSERT_TRUE(reboots_->WaitCount(++expected));
    }
    auto since = CaseAnswers(sub, "boot");
    ASSERT_TRUE(since);
    // The marker restarts too.
    ASSERT_TRUE(reboots_->WaitCount(++expected));
    EXPECT_EQ(reboots_->Count(), expected);
    if (c.answer) {
      EXPECT_EQ(*since, std::vector<std::string>{c.answer});
    } else {
      EXPECT_TRUE(since->empty());
    }
  }
  // The restarts never ran on the client's message task.
  EXPECT_FALSE(reboots_->CalledOn(gateway_->WorkerId()));
  // The retained command was never echoed.
  for (const auto& p : Payloads(sub, "answer/boot")) EXPECT_NE(p, "retained");
  ASSERT_FALSE(topic->UnSubscribe(gateway_));
}

TEST_F(StatusTopicTest, RebootWithoutTemplateOnlyLogs) {
  auto topic = std::make_shared<RebootTopic>(LinkStruct{}, Row("boot", kClassReboot, "missing.js"));
  testing::internal::CaptureStdout();
  // OnMessage returns false, so the subscription handler would request no restart.
  EXPECT_FALSE(topic->OnMessage(gateway_, utils::mqtt::Message{"boot", R"({"status":true})"}));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("接收到重启消息"), std::string::npos) << out;
  EXPECT_NE(out.find("重启主题：[boot]内容为空, 请检查模板文件路径是否正确"), std::string::npos) << out;
  EXPECT_EQ(reboots_->Count(), 0);
}

TEST(SubTopicRegistry, ClassesRegister) {
  RegisterSubTopics();
  for (const char* key : {"Configure", "Inquire", "Reboot", "Write"}) {
    auto creator = FindSubTopic(key);
    ASSERT_TRUE(creator) << key;
    SubscribeStruct row;
    row.Topic = "t";
    row.Class = key;
    row.Template = "missing.js";
    // Even with a missing template each class still constructs; the failed load is only logged.
    auto t = creator(LinkStruct{}, row);
    ASSERT_TRUE(t) << key;
    EXPECT_EQ(t->ClassName(), key);
  }
}

}  // namespace
}  // namespace right::outputs::mqttService::topics::subTopics
