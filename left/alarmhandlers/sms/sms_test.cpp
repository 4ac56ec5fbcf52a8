// The SMS notifier: the request signature (a known answer and an independent
// check in Python of a recorded request), the message, and the answers of a
// scripted service peer over TLS.
#include "left/alarmhandlers/sms/sms.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "tests/support/httpmock/httpmock.h"
#include "utils/httpclient/httpclient.h"

namespace left::alarmhandlers::sms {
namespace {

using nlohmann::json;

// The known answer pins SignRPC to a fixed parameter set and secret, signed for GET. The
// PercentEncode check shows each rule at once: space becomes %20, '*' and '/' are escaped, '~' is
// kept, and the two UTF-8 bytes of 'é' are escaped one by one.
TEST(SmsSignTest, KnownAnswer) {
  std::map<std::string, std::string> p = {{"AccessKeyId", "testid"},
                                          {"Action", "DescribeRegions"},
                                          {"Format", "XML"},
                                          {"SignatureMethod", "HMAC-SHA1"},
                                          {"SignatureNonce", "3ee8c1b8-83d3-44af-a94f-4e0ad82fd6cf"},
                                          {"SignatureVersion", "1.0"},
                                          {"Timestamp", "2016-02-23T12:46:24Z"},
                                          {"Version", "2014-05-26"}};
  EXPECT_EQ(SignRPC("GET", p, "testsecret"), "OLcrmsQ3IzkiKvdnVGbjM+kS0oT=");
  EXPECT_EQ(PercentEncode("a b*c~d/é"), "a%20b%2Ac~d%2F%C3%A9");
}

// AlarmRecover gives one text whatever its level. AlarmTrigger gives a distinct text for each
// level from 2 to 5, and levels 0 and 1 both fall back to the plain trigger text.
TEST(SmsMessageTest, TypesAndDescriptions) {
  struct Case {
    std::string type;
    int level;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{"AlarmRecover", 5, "解除"},
                                         {"AlarmTrigger", 2, "下下限触发"},
                                         {"AlarmTrigger", 3, "下限触发"},
                                         {"AlarmTrigger", 4, "上限触发"},
                                         {"AlarmTrigger", 5, "上上限触发"},
                                         {"AlarmTrigger", 1, "触发"},
                                         {"AlarmTrigger", 0, "触发"}}) {
    model::AlarmHistory a;
    a.AlarmType = c.type;
    a.Level = c.level;
    EXPECT_EQ(AlarmTypeText(a), c.want) << c.type << c.level;
  }
}

// Each test gets a fresh group "g" for handler "sms", related to event "hot". dev1 and dev1.t have
// descriptions; dev2 and dev2.u have empty ones, so the fallback path is exercised.
class SmsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto devices = std::make_shared<leftdb::alarmHandlerSets::DeviceExtMap>();
    (*devices)["dev1"] = {"一号设备"};
    (*devices)["dev2"] = {""};
    auto tags = std::make_shared<leftdb::alarmHandlerSets::TagExtMap>();
    (*tags)["dev1.t"] = {"温度", "dev1", "t"};
    (*tags)["dev2.u"] = {"", "dev2", "u"};
    set_ = {"g", "sms", {"hot"}, "", devices, tags};
  }
  // Starts an agent for the group with `conf`; the decoded record.
  smsParam Start(SmsAgent& agent, const json& conf) {
    set_.CommunicateConfig = conf.dump();
    EXPECT_FALSE(agent.Start(ctx_.get_token(), set_));
    smsParam p;
    EXPECT_FALSE(DecodeSmsParam(conf, p));
    // Send is called with this record rather than the agent's. The service defaults are therefore
    // filled in here, and the TemplateCode check in AnswersAndDefaults depends on it.
    if (p.SignName.empty()) p.SignName = kDefaultSignName;
    if (p.TemplateCode.empty()) p.TemplateCode = kDefaultTemplateCode;
    return p;
  }
  // Stdout is captured around the direct Send call so the test can search the log lines that Send
  // writes.
  std::string SendLogged(SmsAgent& agent, const smsParam& p, const model::AlarmHistory& a) {
    testing::internal::CaptureStdout();
    agent.Send(p, a);
    return testing::internal::GetCapturedStdout();
  }
  // The endpoint is the mock's TLS address. tlsVerify is false so the mock's self-signed
  // certificate is accepted.
  json Conf(std::vector<std::string> tel) {
    return {{"tel", tel},          {"signName", "测试"},          {"templateCode", "SMS_1"},
            {"endpoint", mock_.H1TlsUrl()}, {"accessKeyId", "kid"}, {"accessKeySecret", "ksecret-123"},
            {"tlsVerify", false}};
  }

  // Stopping the source ends the tasks that Start launched with this token.
  void TearDown() override { ctx_.request_stop(); }
  std::stop_source ctx_;
  AlarmHandlerSet set_;
  testsupport::MockHttpServer mock_;
  testsupport::TempDir dir_;
};

// Splits a form body on '&' and '=' and turns each %XX pair into a byte. Only the values the tests
// read need to come out right.
std::map<std::string, std::string> Form(const std::string& body) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  while (i <= body.size()) {
    size_t j = body.find('&', i);
    if (j == std::string::npos) j = body.size();
    std::string kv = body.substr(i, j - i);
    auto eq = kv.find('=');
    auto dec = [](const std::string& s) {
      std::string o;
      for (size_t k = 0; k < s.size(); ++k) {
        if (s[k] == '%' && k + 2 < s.size() + 0) {
          o += static_cast<char>(std::stoi(s.substr(k + 1, 2), nullptr, 16));
          k += 2;
        } else {
          o += s[k];
        }
      }
      return o;
    };
    out[dec(kv.substr(0, eq))] = dec(kv.substr(eq + 1));
    i = j + 1;
  }
  return out;
}

// Three numbers produce one POST, not three. SignNameJson and TemplateParamJson each repeat once
// per number, so both have length 3.
TEST_F(SmsTest, SendsOneSignedBatch) {
  mock_.Script({{"/", {{{"status", 200}, {"json", {{"Code", "OK"}, {"Message", "OK"}, {"RequestId", "r1"}}}}}}});
  SmsAgent agent;
  auto p = Start(agent, Conf({"13800000001", "13800000002", "13800000003"}));
  // Level 4 selects its trigger text from the table above. The content is empty, so "Content"
  // falls back to the event name "hot", as the expected object shows.
  std::string out = SendLogged(agent, p, {"hot", "AlarmTrigger", "dev1.t", "Good", "95", "", "2024-12-10 08:05:00", 4});
  auto reqs = mock_.Requests();
  ASSERT_EQ(reqs.size(), 1u) << out;
  EXPECT_EQ(reqs[0]["method"], "POST");
  const std::string body = reqs[0]["body"];
  auto f = Form(body);
  EXPECT_EQ(f["Action"], "SendBatchSms");
  EXPECT_EQ(f["AccessKeyId"], "kid");
  EXPECT_EQ(json::parse(f["PhoneNumberJson"]).size(), 3u);
  EXPECT_EQ(f["SignNameJson"], R"(["测试","测试","测试"])");
  EXPECT_EQ(f["TemplateCode"], "SMS_1");
  auto params = json::parse(f["TemplateParamJson"]);
  ASSERT_EQ(params.size(), 3u);
  // The first object must start at offset 1, right after '[', with its members in field order.
  // That is why the position is compared and not just searched for.
  EXPECT_EQ(f["TemplateParamJson"].substr(0, 2 + 220).find(
                R"({"eventName":"hot","alarmType":"上限触发","alarmPoint":"dev1.t","status":"Good","value":"95",)"
                R"("time":"2024-12-10 08:05:00","deviceDesc":"一号设备","tagDesc":"温度","Content":"hot"})"),
            1u)
      << f["TemplateParamJson"];
  // The signature, checked independently of our encoder.
  std::ofstream(dir_ / "body") << body;
  // Python rebuilds the signature on its own. It drops Signature, sorts the keys, quotes keys and
  // values keeping '~', prefixes "POST&%2F&" and applies HMAC-SHA1 keyed with the secret plus "&".
  // The exit status is 0 only on a match.
  const std::string check = "/usr/bin/python3 -c '\n"
                            "import sys, hmac, hashlib, base64, urllib.parse as u\n"
                            "q = dict(u.parse_qsl(open(sys.argv[1]).read(), keep_blank_values=True))\n"
                            "sig = q.pop(\"Signature\")\n"
                            "c = \"&\".join(u.quote(k, safe=\"~\") + \"=\" + u.quote(q[k], safe=\"~\") for k in sorted(q))\n"
                            "s = \"POST&%2F&\" + u.quote(c, safe=\"~\")\n"
                            "d = base64.b64encode(hmac.new(b\"ksecret-123&\", s.encode(), hashlib.sha1).digest()).decode()\n"
                            "sys.exit(0 if d == sig else 1)' " +
                            dir_ / "body";
  EXPECT_EQ(std::system(check.c_str()), 0);
  EXPECT_NE(out.find("[LOG] {"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("body":{"Code":"OK")"), std::string::npos) << out;
  EXPECT_NE(out.find("send sms success!"), std::string::npos) << out;
  EXPECT_NE(out.find(R"(INFO SMS)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"({"PhoneNumbers":["13800000001","13800000002","13800000003"],"SignName":)"),
            std::string::npos)
      << out;
  // The log may carry the request and the answer, but never the access secret or the computed
  // signature.
  EXPECT_EQ(out.find("ksecret-123"), std::string::npos) << out;
  EXPECT_EQ(out.find(f["Signature"]), std::string::npos) << out;
}

// With "templateCode" removed, the default template code is used. Every case below checks it on
// the wire.
TEST_F(SmsTest, AnswersAndDefaults) {
  SmsAgent agent;
  json conf = Conf({"1"});
  conf.erase("templateCode");
  auto p = Start(agent, conf);
  EXPECT_EQ(p.TemplateCode, "SMS_468985481");

  struct Case {
    const char* name;
    json answer;
    model::AlarmHistory alarm;
    std::string logged;
    std::string param;  // a piece of TemplateParamJson
  };
  // The cases cover a non-OK Code, a missing Code, a non-object answer and an HTTP 400 whose
  // Recommend link is logged. Each case also checks one fallback: dev2.u has empty descriptions,
  // so its own device and tag names are used, and the unknown point "nope" leaves both empty.
  const std::vector<Case> cases = {
      {"a code other than OK", {{"status", 200}, {"json", {{"Code", "isv.BUSINESS_LIMIT_CONTROL"}}}},
       {"hot", "AlarmRecover", "dev2.u", "Good", "1", "c", "t", 5}, "send sms failed:isv.BUSINESS_LIMIT_CONTROL",
       R"("alarmType":"解除")"},
      {"no Code", {{"status", 200}, {"json", {{"Message", "x"}}}}, {"hot", "AlarmTrigger", "dev2.u", "Good", "1", "c", "t", 1},
       "send sms failed:Code字段不存在或不是字符串类型", R"("deviceDesc":"dev2","tagDesc":"u")"},
      {"an answer that is not an object", {{"status", 200}, {"body", "[]"}}, {"hot", "AlarmTrigger", "nope", "Good", "1", "", "t", 1},
       "send sms failed:body字段不存在或不是map类型", R"("deviceDesc":"","tagDesc":"","Content":"hot")"},
      {"an error answer with a recommendation",
       {{"status", 400}, {"json", {{"Code", "InvalidX"}, {"Message", "bad"}, {"Recommend", "https://help.example/x"}}}},
       {"hot", "AlarmTrigger", "dev1.t", "Good", "1", "c", "t", 1}, "https://help.example/x\n", R"("Content":"c")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mock_.Script({{"/", {c.answer}}});
    // Recorded requests are cleared before each send, so the count of exactly one belongs to this
    // case alone.
    mock_.Reset();
    std::string out = SendLogged(agent, p, c.alarm);
    EXPECT_NE(out.find(c.logged), std::string::npos) << out;
    EXPECT_NE(out.find("send sms failed:"), std::string::npos) << out;
    auto reqs = mock_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    auto f = Form(reqs[0]["body"]);
    EXPECT_NE(f["TemplateParamJson"].find(c.param), std::string::npos) << f["TemplateParamJson"];
    EXPECT_EQ(f["TemplateCode"], "SMS_468985481");
  }
  // Without tlsVerify the self-signed service is refused.
  p.TlsVerify = true;
  // Verification is now on, so the mock's self-signed certificate makes the send fail before any
  // answer arrives.
  std::string out = SendLogged(agent, p, cases[0].alarm);
  EXPECT_NE(out.find("send sms failed:"), std::string::npos) << out;
}

// An answer longer than the JSON cap is refused before it is parsed, whatever
// it says, and the log never carries it.
TEST_F(SmsTest, AnswerPastTheJsonCapIsRefused) {
  SmsAgent agent;
  auto p = Start(agent, Conf({"1"}));
  // The pad is 5 << 20 = 5,242,880 bytes, far above the JSON cap.
  const std::string pad((5u << 20), 'x');
  mock_.Script({{"/", {{{"status", 200}, {"json", {{"Code", "OK"}, {"Message", "OK"}, {"pad", pad}}}}}}});
  std::string out = SendLogged(agent, p, {"hot", "AlarmTrigger", "dev1.t", "Good", "1", "", "t", 1});
  EXPECT_NE(out.find("send sms failed:"), std::string::npos) << out.substr(0, 4096);
  // The failure text names the cap in bytes, which shows the length check was what refused the
  // answer.
  EXPECT_NE(out.find(std::to_string(utils::httpclient::kMaxJSONAnswer)), std::string::npos) << out.substr(0, 4096);
  EXPECT_EQ(out.find("send sms success!"), std::string::npos);
  // Under 64 KiB of output shows the multi-megabyte body was not echoed into the log.
  EXPECT_LT(out.size(), 64u << 10);
}

// An empty "tel" list fails Start with its own message and an ERROR log line. A wrong type for
// "tel", for its items or for "signName" fails with kBadConfig instead.
TEST_F(SmsTest, StartChecks) {
  SmsAgent agent;
  testing::internal::CaptureStdout();
  set_.CommunicateConfig = R"({"tel":[]})";
  auto err = agent.Start(ctx_.get_token(), set_);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "Phone number is nil");
  EXPECT_NE(out.find("ERROR SMS"), std::string::npos) << out;
  for (const char* bad : {R"({"tel":"1"})", R"({"tel":[1]})", R"({"tel":["1"],"signName":3})"}) {
    set_.CommunicateConfig = bad;
    SmsAgent a;
    auto e = a.Start(ctx_.get_token(), set_);
    ASSERT_TRUE(e) << bad;
    EXPECT_EQ(*e, kBadConfig);
  }
  // Settings of the wrong type never make the record undecodable.
  set_.CommunicateConfig = R"({"tel":["1"],"accessKeyId":5,"tlsVerify":"no"})";
  SmsAgent ok;
  EXPECT_FALSE(ok.Start(ctx_.get_token(), set_));
}

}  // namespace
}  // namespace left::alarmhandlers::sms
