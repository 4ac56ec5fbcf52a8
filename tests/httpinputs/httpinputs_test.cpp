// The gateway as a process with the built-in HTTP inputs configured: the
// inputs are registered by the program itself, take their task documents
// from the configuration and poll the (mock) endpoints, the HTTP collector
// with its template read from Format/httpCollect/ beside the program.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "tests/support/appfolder.h"
#include "tests/support/httpmock/httpmock.h"

namespace {

using nlohmann::json;

// Wraps the text in single quotes and doubles any quote inside it, so a JSON document can sit in
// an SQL string literal; for example {"a":"x'y"} becomes '{"a":"x''y"}', and an empty string
// becomes ''.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

TEST(HttpInputs, GatewayPollsBothBuiltInInputs) {
  testsupport::MockHttpServer mock;
  // Each path gets a scripted reply: the login hands out the token "T", which the real-time
  // request must then carry.
  mock.Script(
      {{"/data", {{{"status", 200}, {"json", {{"temp", 1}}}}}},
       {"/openapi/login", {{{"status", 200}, {"json", {{"result_code", "1"}, {"result_data", {{"token", "T"}}}}}}}},
       {"/openapi/getPVInverterRealTimeData", {{{"status", 200}, {"json", {{"result_code", "1"}}}}}}});
  testsupport::AppFolder app;
  // The collector's template reads the body the endpoint returned and yields one reading for the
  // tag that devices.d1.temp names, built from the device's slaveID d1 and the tag's attributes1
  // "temp".
  app.WriteFile("Format/httpCollect/t.js",
                "var b = JSON.parse(data); JSON.stringify([{id: devices.d1.temp, status: 192, val: String(b.temp), "
                "timestamp: 1}]);");
  // The [currentDate] placeholder must be expanded before the request goes out; the prefix check
  // on the first /data URL below fails if the bracket text is sent as it stands.
  const std::string http_adv = json{{"url", mock.H1Url() + "data?day=[currentDate]"}, {"format", "t.js"}}.dump();
  const std::string cloud_adv =
      json{{"appkey", "k"}, {"user_account", "u"}, {"user_password", "p"}, {"tlsVerify", false}}.dump();
  // The HTTP channel keeps its URL in its advance document, while the cloud channel takes its base
  // URL from left_network; the cloud channel's tlsVerify is off.
  ASSERT_TRUE(app.WriteConfig(
      {"CREATE TABLE http_tags (id TEXT, attributes1 TEXT);"
       "INSERT INTO left_protocol VALUES ('HTTP_Collect','http_tags','','network',NULL);"
       "INSERT INTO left_Channel VALUES ('ch1','HTTP_Collect'," +
           Quote(http_adv) +
           ",NULL,NULL,200);"
           "INSERT INTO left_network VALUES ('ch1','',0,5000);"
           "INSERT INTO left_Device (text,description,channelName,slaveID,advance) VALUES ('dev1','','ch1','d1',NULL);"
           "INSERT INTO left_inputTag VALUES ('dev1.t1','dev1','t1','','AI');"
           "INSERT INTO http_tags VALUES ('dev1.t1','temp');"
           "CREATE TABLE cloud_tags (id TEXT, attributes1 TEXT);"
           "INSERT INTO left_protocol VALUES ('iSolarCloud','cloud_tags','','network',NULL);"
           "INSERT INTO left_Channel VALUES ('ch2','iSolarCloud'," +
           Quote(cloud_adv) +
           ",NULL,NULL,200);"
           "INSERT INTO left_network VALUES ('ch2'," +
           Quote(mock.H2Url()) +
           ",0,5000);"
           "INSERT INTO left_Device (text,description,channelName,slaveID,advance) VALUES ('inv1','','ch2','SN1',NULL);"
           "INSERT INTO left_inputTag VALUES ('inv1.p','inv1','p','','AI');"
           "INSERT INTO cloud_tags VALUES ('inv1.p','p_total');"}));

  ASSERT_TRUE(app.Start());
  // Two requests on each path, rather than one, show that both inputs keep polling; this waits up
  // to 60 s.
  auto seen = mock.WaitRequests(
      [](const json& r) {
        return testsupport::MockHttpServer::OnPath(r, "/data").size() >= 2 &&
               testsupport::MockHttpServer::OnPath(r, "/openapi/getPVInverterRealTimeData").size() >= 2;
      },
      std::chrono::seconds(60));
  // The gateway is stopped and reaped before its output is read, so the output is complete.
  app.Signal(SIGINT);
  app.Wait();
  const std::string output = app.Output();

  auto data = testsupport::MockHttpServer::OnPath(seen, "/data");
  ASSERT_GE(data.size(), 2u) << output;
  EXPECT_EQ(data[0]["url"].get<std::string>().rfind("/data?day=20", 0), 0u);
  auto cloud = testsupport::MockHttpServer::OnPath(seen, "/openapi/getPVInverterRealTimeData");
  ASSERT_GE(cloud.size(), 2u) << output;
  // An exact string match: the token from the login and the device's slaveID as the only sn_list
  // entry, with the keys in this order.
  EXPECT_EQ(cloud[0]["body"], R"({"appkey":"k","sn_list":["SN1"],"token":"T"})");
  // The first check shows both inputs were found among those the program registers; the second
  // rules out the read-error message.
  EXPECT_EQ(output.find("not found in packages"), std::string::npos) << output;
  EXPECT_EQ(output.find("读取出错"), std::string::npos) << output;
}

}  // namespace
