// The webhook notifier against a scripted HTTP peer (HTTP/2 and HTTP/1.1 over
// TLS with a self-signed certificate, plain HTTP/1.1).
#include "left/alarmhandlers/wecom/wecom.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "eventbus/eventbus.h"
#include "tests/support/httpmock/httpmock.h"
#include "utils/files.h"

namespace left::alarmhandlers::wecom {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Fixture: each test runs in its own temporary directory that holds the Format/wecom scripts, with
// a scripted mock server that the tests point the agent at.
class WecomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    // The scripts are found by relative path, both by Conf and by Start, so the working directory
    // must be the temporary one before they are written.
    std::filesystem::current_path(dir_.path());
    std::filesystem::create_directories("Format/wecom");
    // json.js yields a string, object.js an object, broken.js a syntax error and forever.js never
    // ends; the tests below rely on each of these outcomes.
    Script("json.js", "JSON.stringify(alarm);");
    Script("object.js", "({text: alarm.TagId});");
    Script("broken.js", "JSON.stringify(alarm");
    Script("forever.js", "while (true) {}");
  }
  // The old directory comes back before the fixture, and dir_ with it, is destroyed.
  void TearDown() override { std::filesystem::current_path(old_); }
  static void Script(const std::string& name, const std::string& text) {
    std::ofstream("Format/wecom/" + name) << text;
  }
  // Builds the parameters directly, with the script text already read, so Post can be called
  // without Start; TlsVerify is off because the mock's certificate is self-signed.
  wecomParam Conf(const std::string& url, const std::string& js) {
    wecomParam c;
    c.Webhook = url;
    c.Js = js;
    c.TlsVerify = false;
    std::string err;
    EXPECT_TRUE(utils::ReadAll("Format/wecom/" + js, c.JsContent, &err)) << err;
    return c;
  }
  // Posts one alarm; what the handler logged.
  std::string PostLogged(WecomAgent& agent, const wecomParam& c, const model::AlarmHistory& a) {
    // Logging goes to stdout, so the captured text is what the handler logged during this one
    // Post; the requests are read right after it returns.
    testing::internal::CaptureStdout();
    agent.Post(c, a);
    return testing::internal::GetCapturedStdout();
  }

  testsupport::TempDir dir_;
  std::filesystem::path old_;
  testsupport::MockHttpServer mock_;
  const model::AlarmHistory alarm_{"hot", "AlarmTrigger", "user.temp", "Good", "95", "太热", "2024-12-10 08:05:00", 4};
};

TEST_F(WecomTest, PostsTheFormattedAlarm) {
  mock_.Script({{"/hook", {{{"status", 200}, {"json", {{"errcode", 0}}}}}}});
  WecomAgent agent;
  std::string out = PostLogged(agent, Conf(mock_.H2Url() + "hook?key=SECRET-KEY-1", "json.js"), alarm_);
  auto reqs = mock_.Requests();
  ASSERT_EQ(reqs.size(), 1u) << out;
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["httpVersion"], "2.0");
  EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(reqs[0]["body"],
            R"({"EventName":"hot","AlarmType":"AlarmTrigger","TagId":"user.temp","CurrentStatus":"Good",)"
            R"("CurrentValue":"95","Content":"太热","OcuurTime":"2024-12-10 08:05:00","Level":4})");
  EXPECT_NE(out.find(R"(INFO Wecom)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"(企业微信报警上传的状态码:200,返回的结果:{"errcode":0})"), std::string::npos) << out;

  // The same agent is reused with a script whose result is an object, which is posted as its
  // string form.
  mock_.Reset();
  PostLogged(agent, Conf(mock_.H2Url() + "hook", "object.js"), alarm_);
  reqs = mock_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["body"], "[object Object]");
}

// Each case must log at ERROR with its own text and must never print the key from the URL query;
// posted is how many requests reached the mock.
TEST_F(WecomTest, FailuresAreLoggedAndTheKeyNever) {
  struct Case {
    const char* name;
    std::function<wecomParam()> conf;
    json script;
    size_t posted;
    std::string body;  // of the one posted request
    std::string logged;
  };
  const std::string key = "SECRET-KEY-2";
  const std::vector<Case> cases = {
      {"a syntax error posts an empty body", [&] { return Conf(mock_.H2Url() + "hook?key=" + key, "broken.js"); },
       {{"status", 200}}, 1, "", "ERROR Wecom"},
      {"a runaway script ends by the time limit", [&] { return Conf(mock_.H2Url() + "hook?key=" + key, "forever.js"); },
       {{"status", 200}}, 1, "", "ERROR Wecom"},
      {"an error status is logged at ERROR", [&] { return Conf(mock_.H2Url() + "hook?key=" + key, "object.js"); },
       {{"status", 500}, {"body", "boom"}}, 1, "[object Object]", "企业微信报警上传的状态码:500,返回的结果:boom"},
      {"an http URL fails at the transport", [&] { return Conf(mock_.H1Url() + "hook?key=" + key, "json.js"); },
       {{"status", 200}}, 0, "", "通讯出错"},
      {"an HTTP/1.1-only server fails", [&] { return Conf(mock_.H1TlsUrl() + "hook?key=" + key, "json.js"); },
       {{"status", 200}}, 0, "", "通讯出错"},
      {"a self-signed server is refused by default",
       [&] {
         auto c = Conf(mock_.H2Url() + "hook?key=" + key, "json.js");
         c.TlsVerify = true;
         return c;
       },
       {{"status", 200}}, 0, "", "通讯出错"},
      {"a malformed URL", [&] { return Conf("https://[bad?key=" + key, "json.js"); }, {{"status", 200}}, 0, "",
       "通讯出错"},
  };
  // A single agent serves every case, so a failed case must not disturb the next one.
  WecomAgent agent;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case installs its own reply and clears the requests left by the previous case before
    // posting.
    mock_.Script({{"/hook", {c.script}}});
    mock_.Reset();
    std::string out = PostLogged(agent, c.conf(), alarm_);
    auto reqs = mock_.Requests();
    ASSERT_EQ(reqs.size(), c.posted) << out;
    // A script that fails or runs out of time still leads to a POST, with an empty body.
    if (c.posted) EXPECT_EQ(reqs[0]["body"], c.body);
    EXPECT_NE(out.find("ERROR Wecom"), std::string::npos) << out;
    EXPECT_NE(out.find(c.logged), std::string::npos) << out;
    // This check holds even for the transport errors, which may include the URL.
    EXPECT_EQ(out.find(key), std::string::npos) << out;
  }
}

TEST_F(WecomTest, AHangingServerEndsByTheTimeLimit) {
  // The server never answers; with a 1s timeout the Post must give up well within the 10s bound
  // and log a transport error.
  mock_.Script({{"/hook", {{{"hang", true}}}}});
  WecomAgent agent;
  agent.timeout = 1s;
  auto t0 = std::chrono::steady_clock::now();
  std::string out = PostLogged(agent, Conf(mock_.H2Url() + "hook", "json.js"), alarm_);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_NE(out.find("通讯出错"), std::string::npos) << out;
}

// Start accepts only a script that lies inside Format/wecom after lexical normalisation: sub is
// never created, yet sub/../json.js starts, while ../x.js is refused even though x.js exists.
TEST_F(WecomTest, StartReadsTheScriptOnlyInsideItsFolder) {
  struct Case {
    const char* js;
    bool starts;
  };
  std::ofstream("x.js") << "1";
  const Case cases[] = {{"json.js", true}, {"../x.js", false}, {"/etc/passwd", false},
                        {"", false},       {"missing.js", false}, {"sub/../json.js", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.js);
    WecomAgent agent;
    std::stop_source ctx;
    json conf = {{"webhook", mock_.H2Url()}, {"js", c.js}, {"tlsVerify", false}};
    testing::internal::CaptureStdout();
    auto err = agent.Start(ctx.get_token(), {"g", "wecom", {"hot"}, conf.dump(), {}, {}});
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(!err, c.starts) << out;
    if (!c.starts) EXPECT_NE(out.find("ERROR Wecom"), std::string::npos) << out;
    // Ends the agent that started before the next case builds a new one.
    ctx.request_stop();
  }
}

TEST_F(WecomTest, ABurstIsPostedInOrder) {
  // Each reply is delayed by 200ms while an alarm is published every 40ms, so alarms arrive while
  // earlier posts are still in flight; 20 in a row take about 4s, well within the 30s wait.
  mock_.Script({{"/hook", {{{"status", 200}, {"delayMs", 200}}}}});
  WecomAgent agent;
  std::stop_source ctx;
  json conf = {{"webhook", mock_.H2Url() + "hook"}, {"js", "json.js"}, {"tlsVerify", false}};
  ASSERT_FALSE(agent.Start(ctx.get_token(), {"g", "wecom", {"hot"}, conf.dump(), {}, {}}));
  for (int i = 0; i < 20; ++i) {
    auto a = alarm_;
    a.CurrentValue = std::to_string(i);
    eventbus::PublishAlarm(a);
    std::this_thread::sleep_for(40ms);
  }
  auto reqs = mock_.WaitRequests([](const json& r) { return r.size() >= 20; }, 30s);
  ASSERT_EQ(reqs.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    // CurrentValue holds each alarm's index, so this checks the order of arrival.
    EXPECT_EQ(json::parse(reqs[i]["body"].get<std::string>())["CurrentValue"], std::to_string(i));
  }
  ctx.request_stop();
}

}  // namespace
}  // namespace left::alarmhandlers::wecom
