/*
 * Tests the iSolarCloud input against a scripted HTTP mock: the value converters and strict answer
 * decoders on fixed inputs, channel parsing, and whole channel runs where a driver started from a
 * task JSON logs in, polls and hands record batches to an InputTap. The mock replays each path's
 * answers in the scripted order and records every request with its path, body, headers, method,
 * HTTP version and server, so the tests check both the emitted records and the request sequence.
 * Channel runs capture stdout to check what is printed, including that the password and token do
 * not appear.
 */
#include "left/inputs/isolarcloud/isolarcloud.h"
#include "left/inputs/inputs_testing.h"

#include <gtest/gtest.h>

#include "tests/support/httpmock/httpmock.h"

namespace sc = left::inputs::isolarcloud;
using nlohmann::json;
using testsupport::MockHttpServer;
using namespace std::chrono_literals;

namespace {

// The output is searched for this password, so it must be distinctive enough never to occur there
// by chance.
const char* kPassword = "S3cr3t-Pa55word";
const char* kLogin = "/openapi/login";
const char* kData = "/openapi/getPVInverterRealTimeData";
const char* kAlarm = "/openapi/getFaultAlarmInfo";

// A successful login: result_code "1" and login_state "1" with the given token; the mock sends the
// "json" member as the body with the "status" code.
json Login(const std::string& token) {
  return {
      {"status", 200},
      {"json",
       {{"result_code", "1"}, {"result_msg", "success"}, {"result_data", {{"login_state", "1"}, {"token", token}}}}}};
}
// Wraps each point as {"device_point": p} inside device_point_list, the shape DecodeRealResult
// reads; fail_ps_key_list is an empty array.
json DataAnswer(json points) {
  json list = json::array();
  for (auto& p : points) list.push_back({{"device_point", p}});
  return {{"status", 200},
          {"json",
           {{"result_code", "1"},
            {"result_msg", "success"},
            {"result_data", {{"device_point_list", list}, {"fail_ps_key_list", json::array()}}}}}};
}
// A 200 answer carrying only a result code, used for API error codes such as E00003.
json Code(const std::string& code) { return {{"status", 200}, {"json", {{"result_code", code}, {"result_msg", "x"}}}}; }
// rowCount mirrors the page length, so two entries give 2.
json Alarm(json page_list) {
  return {{"status", 200},
          {"json",
           {{"req_serial_num", "r"},
            {"result_code", "1"},
            {"result_msg", "ok"},
            {"result_data", {{"pageList", page_list}, {"rowCount", page_list.size()}}}}}};
}

// extra_advance is merged over the defaults with update, so a key given there replaces the
// default. tlsVerify false lets the channel accept the mock's certificate, and the 10000 ms
// timeout keeps slow test machines from failing requests.
json Task(const std::string& ip, json devices, json extra_advance = json::object(), int interval = 100) {
  json adv = {{"sys_code", "901"},       {"user_password", kPassword}, {"appkey", "APPKEY1"},
              {"user_account", "acct1"}, {"x-access-key", "XKEY1"},    {"tlsVerify", false}};
  adv.update(extra_advance);
  return json::array({{{"comInterval", interval},
                       {"config", {{"timeout", 10000}, {"ip", ip}}},
                       {"advance", adv},
                       {"devices", devices}}});
}

// Each tag maps attributes1, the data point name in the answer, to the tag id.
json Device(const std::string& sn, std::vector<std::pair<std::string, std::string>> tags) {
  json t = json::array();
  for (auto& [a, id] : tags) t.push_back({{"attributes1", a}, {"id", id}});
  return {{"slaveID", sn}, {"tags", t}};
}

class ISolarCloudTest : public ::testing::Test {
 protected:
  // The next batch, or an empty optional after the time limit.
  std::optional<model::Records> Next(std::chrono::seconds limit = 30s) {
    auto b = ch_->RecvFor(limit);
    if (!b) return std::nullopt;
    return **b;
  }
  // Batches until one satisfies `pred`.
  std::optional<model::Records> NextWhere(const std::function<bool(const model::Records&)>& pred) {
    // One deadline for the whole search, so a stream of non-matching batches cannot stretch the
    // wait past 30 s.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (auto b = ch_->RecvUntil(deadline)) {
      if (pred(**b)) return **b;
    }
    return std::nullopt;
  }
  // What the inputs under test hand over.
  left::inputs::InputTap tap_;
  // A reference into the tap, so Next reads exactly what the driver hands over through tap_.out.
  std::shared_ptr<left::inputs::RecordsChannel>& ch_ = tap_.reads;
};

const model::GoRecord* Find(const model::Records& rs, const std::string& id) {
  for (const auto& r : rs)
    if (r.Id == id) return &r;
  return nullptr;
}
// n is exact: a batch with extra or missing records fails, as does any record that is not
// QUALITY_BAD with value "0", the shape errUpdate produces.
bool AllError(const model::Records& rs, size_t n) {
  if (rs.size() != n) return false;
  for (const auto& r : rs)
    if (r.Status != model::QUALITY_BAD || r.Val != "0") return false;
  return true;
}

}  // namespace

// The cut-offs come from the decimal exponent: 123456 (exponent 5) stays plain while 1500000
// (exponent 6) becomes 1.5e+06; 0.0001 (exponent -4) stays plain while 0.00001 becomes 1e-05.
TEST(ISolarCloudValues, Converters) {
  struct {
    json in;
    const char* want;
  } fmt[] = {{json(1500000), "1.5e+06"},
             {json(1000000), "1e+06"},
             {json(21.5), "21.5"},
             {json(0.00001), "1e-05"},
             {json(0.0001), "0.0001"},
             {json(123456), "123456"},
             {json(-7), "-7"},
             {json(0), "0"},
             {json(1e21), "1e+21"},
             {json(0.1), "0.1"},
             {json("abc"), "abc"},
             {json(true), ""},
             {json(nullptr), ""},
             {json::array({1}), ""},
             {json::object(), ""},
             {json(123456.7), "123456.7"},
             {json(1234567.8), "1.2345678e+06"}};
  for (const auto& f : fmt) EXPECT_EQ(sc::FmtStrFromInterface(f.in), f.want) << f.in;

  // Int truncates toward zero (-5.9 gives -5, 7.9 gives 7); strings, booleans, null and arrays
  // fail, as does 1e30, which lies beyond the 64-bit range.
  struct {
    json in;
    bool ok;
    int64_t want;
  } ints[] = {{json(5), true, 5},     {json(-5.9), true, -5},    {json(7.9), true, 7},      {json("5"), false, 0},
              {json(true), false, 0}, {json(nullptr), false, 0}, {json::array(), false, 0}, {json(1e30), false, 0}};
  for (const auto& i : ints) {
    int64_t v = 0;
    auto err = sc::Int(i.in, v);
    EXPECT_EQ(!err, i.ok) << i.in;
    if (i.ok) {
      EXPECT_EQ(v, i.want) << i.in;
    } else if (err) {
      EXPECT_EQ(*err, "invalid value type");
    }
  }
}

TEST(ISolarCloudValues, StrictAnswerDecoding) {
  sc::LoginResult l;
  // Member names match regardless of case (RESULT_DATA), and unknown members such as x and y are
  // skipped.
  ASSERT_FALSE(
      sc::DecodeLoginResult(R"({"result_code":"1","RESULT_DATA":{"login_state":"1","token":"t","x":1},"y":[]})", l));
  EXPECT_EQ(l.token, "t");
  EXPECT_EQ(l.login_state, "1");
  // A null document decodes without error and leaves the fields empty, so the earlier token does
  // not survive.
  ASSERT_FALSE(sc::DecodeLoginResult("null", l));
  EXPECT_EQ(l.token, "");

  sc::AlarmResult a;
  ASSERT_FALSE(sc::DecodeAlarmResult(
      R"({"result_data":{"pageList":[{"fault_type_code":12},{"fault_type_code":3}],"rowCount":2}})", a));
  EXPECT_EQ(a.fault_type_codes, (std::vector<int64_t>{12, 3}));
  sc::RealResult r;
  // A null entry in device_point_list and a null fail_ps_key_list are both accepted; the null
  // entry still counts, giving two points.
  ASSERT_FALSE(sc::DecodeRealResult(
      R"({"result_code":"1","result_data":{"device_point_list":[{"device_point":{"a":1}},null],"fail_ps_key_list":null}})",
      r));
  ASSERT_EQ(r.device_points.size(), 2u);
  EXPECT_EQ(r.device_points[0], (json{{"a", 1}}));

  // Each of these fails on its type: a top-level array, unparsable text, a numeric result_code, a
  // numeric token, and a result_data that is a string.
  const char* bad_login[] = {"[1]", "not json", R"({"result_code":1})", R"({"result_data":{"token":5}})",
                             R"({"result_data":"x"})"};
  for (const char* b : bad_login) EXPECT_TRUE(sc::DecodeLoginResult(b, l)) << b;
  const char* bad_real[] = {R"({"result_data":{"device_point_list":{}}})",
                            R"({"result_data":{"device_point_list":[1]}})",
                            R"({"result_data":{"device_point_list":[{"device_point":[]}]}})",
                            R"({"result_data":{"fail_ps_key_list":"x"}})", R"({"result_msg":false})"};
  for (const char* b : bad_real) EXPECT_TRUE(sc::DecodeRealResult(b, r)) << b;
  // fault_type_code must be an integer: unlike Int, the value 1.5 is refused rather than
  // truncated.
  const char* bad_alarm[] = {R"({"result_data":{"pageList":[{"fault_type_code":"1"}]}})",
                             R"({"result_data":{"pageList":[{"fault_type_code":1.5}]}})",
                             R"({"result_data":{"rowCount":"2"}})", R"({"req_serial_num":3})"};
  for (const char* b : bad_alarm) EXPECT_TRUE(sc::DecodeAlarmResult(b, a)) << b;
}

TEST(ISolarCloudValues, ChannelParsing) {
  // The bare number 5 and the channel without "config" yield no instance, which leaves two.
  json task = json::array({
      5,
      {{"devices", {Device("x", {{"a", "t"}})}}},
      {{"config", json::object()},
       {"devices", {Device("A", {{"a", "A_a"}}), Device("B", {}), Device("A", {{"b", "A_b"}}), 7}}},
      {{"config", {{"ip", "https://other.example/"}, {"timeout", 2500}}},
       {"comInterval", 0},
       {"devices", {Device("C", {})}}},
  });
  sc::ISolarCloudDriver d;
  ASSERT_FALSE(d.parseChannelConfig(task));
  ASSERT_EQ(d.cloudInstances.size(), 2u);
  const auto& c0 = *d.cloudInstances[0];
  EXPECT_EQ(c0.IP, sc::kDefaultIP);
  // deviceAddrs keeps duplicates and order and drops the non-object 7, while in the map the later
  // A replaces the earlier one.
  EXPECT_EQ(c0.deviceAddrs, (std::vector<std::string>{"A", "B", "A"}));
  EXPECT_EQ(c0.deviceAddr2tags, (sc::DeviceMap{{"A", {{"b", "A_b"}}}, {"B", {}}}));
  // A missing comInterval keeps the 1000 ms default, and a comInterval of 0 is raised to 1.
  EXPECT_EQ(c0.CommInterval, 1000u);
  EXPECT_EQ(d.cloudInstances[1]->IP, "https://other.example/");
  EXPECT_EQ(d.cloudInstances[1]->Timeout, 2500u);
  EXPECT_EQ(d.cloudInstances[1]->CommInterval, 1u);

  sc::ISolarCloudDriver d2;
  // Start fails on a wrongly typed advance member (a numeric appkey), on a task that is not an
  // array, and on unparsable text.
  EXPECT_TRUE(d2.Start(R"([{"config":{},"advance":{"appkey":5},"devices":[{"slaveID":"A","tags":[]}]}])"));
  EXPECT_TRUE(d2.Start(R"({"a":1})"));
  EXPECT_TRUE(d2.Start("[x"));
}

TEST_F(ISolarCloudTest, LoginDataFaultQueryAndValues) {
  MockHttpServer mock;
  // A reports fault status 1 and C status 2, so each gets an alarm query: A's list gives its first
  // code 507 and C's empty list gives 0. Z has no configured tags and adds no records.
  mock.Script({{kLogin, {Login("tok-secret-1")}},
               {kData,
                {DataAnswer({{{"device_sn", "A"},
                              {"ps_key", "psA"},
                              {"dev_fault_status", 1},
                              {"p1", 1500000},
                              {"p2", "abc"},
                              {"p3", true},
                              {"p4", nullptr}},
                             {{"device_sn", "B"}, {"ps_key", "psB"}, {"dev_fault_status", 0}, {"p1", 21.5}},
                             {{"device_sn", "C"}, {"ps_key", "psC"}, {"dev_fault_status", 2}},
                             {{"device_sn", "Z"}, {"p1", 3}}})}},
               {kAlarm, {Alarm({{{"fault_type_code", 507}}, {{"fault_type_code", 9}}}), Alarm(json::array())}}});
  json devices = {
      Device("A", {{"p1", "A_p1"}, {"p2", "A_p2"}, {"p3", "A_p3"}, {"p4", "A_p4"}, {"fault_type_code", "A_fault"}}),
      Device("B", {{"p1", "B_p1"}, {"fault_type_code", "B_fault"}}), Device("C", {{"fault_type_code", "C_fault"}})};
  auto d = std::make_unique<sc::ISolarCloudDriver>();
  d->SetHandOver(tap_.out);
  testing::internal::CaptureStdout();
  ASSERT_FALSE(d->Start(Task(mock.H2Url(), devices).dump()));
  auto batch = Next();
  // A second data request shows that the poll loop went on after the first batch and its alarm
  // queries.
  auto seen = mock.WaitRequests([](const json& r) { return MockHttpServer::OnPath(r, kData).size() >= 2; });
  d.reset();  // the channel task ends
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(batch);

  struct {
    const char* id;
    const char* val;
  } want[] = {{"A_fault", "507"}, {"A_p1", "1.5e+06"}, {"A_p2", "abc"}, {"A_p3", ""},
              {"B_fault", "0"},   {"B_p1", "21.5"},    {"C_fault", "0"}};
  // Seven records: p4 (null) yields none, p3 (true) yields "" with good quality, and B's fault tag
  // is "0" without any alarm query.
  EXPECT_EQ(batch->size(), std::size(want));
  for (const auto& w : want) {
    const auto* r = Find(*batch, w.id);
    ASSERT_TRUE(r) << w.id;
    EXPECT_EQ(r->Val, w.val) << w.id;
    EXPECT_EQ(r->Status, model::QUALITY_GOOD);
    EXPECT_NEAR(static_cast<double>(r->Timestamp), static_cast<double>(std::time(nullptr)), 60);
  }
  EXPECT_FALSE(Find(*batch, "A_p4"));    // null: no record
  EXPECT_EQ((*batch)[0].Id, "A_fault");  // the fault tag comes first

  auto logins = MockHttpServer::OnPath(seen, kLogin);
  auto data = MockHttpServer::OnPath(seen, kData);
  auto alarms = MockHttpServer::OnPath(seen, kAlarm);
  ASSERT_EQ(logins.size(), 1u);
  // The login body lists its keys alphabetically and carries the plain password; the headers carry
  // sys_code and x-access-key from advance.
  EXPECT_EQ(logins[0]["body"],
            std::string(R"({"appkey":"APPKEY1","user_account":"acct1","user_password":")") + kPassword + "\"}");
  EXPECT_EQ(logins[0]["httpVersion"], "2.0");
  EXPECT_EQ(logins[0]["method"], "POST");
  EXPECT_EQ(logins[0]["headers"]["sys_code"], "901");
  EXPECT_EQ(logins[0]["headers"]["x-access-key"], "XKEY1");
  EXPECT_EQ(logins[0]["headers"]["content-type"], "application/json");
  ASSERT_GE(data.size(), 2u);
  // sn_list follows the order of deviceAddrs.
  EXPECT_EQ(data[0]["body"], R"({"appkey":"APPKEY1","sn_list":["A","B","C"],"token":"tok-secret-1"})");
  // One query per faulty inverter of the first answer (A, then C with an empty list).
  ASSERT_GE(alarms.size(), 2u);
  // curPage and size are sent as strings, not numbers.
  EXPECT_EQ(alarms[0]["body"],
            R"({"appkey":"APPKEY1","curPage":"1","ps_key":"psA","size":"999","token":"tok-secret-1"})");
  EXPECT_EQ(alarms[1]["body"],
            R"({"appkey":"APPKEY1","curPage":"1","ps_key":"psC","size":"999","token":"tok-secret-1"})");

  // The login state is printed, while the password and token must stay out of stdout.
  EXPECT_NE(out.find("登陆状态：1"), std::string::npos) << out;
  EXPECT_EQ(out.find(kPassword), std::string::npos);
  EXPECT_EQ(out.find("tok-secret-1"), std::string::npos);
}

TEST_F(ISolarCloudTest, ErrorCodesReloginAndUndecodableAnswers) {
  MockHttpServer mock;
  // The good answer has only p1, so the last batch holds one record and A_p2 is absent.
  json good = DataAnswer({{{"device_sn", "A"}, {"p1", 5}}});
  mock.Script({{kLogin, {Login("tok1"), Login("tok2")}},
               {kData, {Code("E00003"), Code("E00001"), {{"status", 200}, {"body", "{\"result_code\":1}"}}, good}}});
  sc::ISolarCloudDriver d;
  d.SetHandOver(tap_.out);
  testing::internal::CaptureStdout();
  ASSERT_FALSE(d.Start(Task(mock.H2Url(), {Device("A", {{"p1", "A_p1"}, {"p2", "A_p2"}})}).dump()));
  std::vector<model::Records> batches;
  for (int i = 0; i < 4; ++i) {
    auto b = Next();
    ASSERT_TRUE(b) << i;
    batches.push_back(*b);
  }
  auto seen = mock.Requests();
  std::string out = testing::internal::GetCapturedStdout();
  // Each failed answer produces one batch in which both tags are bad with value "0".
  EXPECT_TRUE(AllError(batches[0], 2));  // E00003
  EXPECT_TRUE(AllError(batches[1], 2));  // E00001
  EXPECT_TRUE(AllError(batches[2], 2));  // does not decode
  ASSERT_EQ(batches[3].size(), 1u);
  EXPECT_EQ(batches[3][0].Val, "5");

  // login, data(tok1) -> E00003, login at once, data(tok2) -> E00001, data(tok2), data(tok2)
  std::vector<std::string> order;
  for (const auto& r : seen) {
    std::string p = r["path"];
    order.push_back(p == kLogin ? "login" : json::parse(r["body"].get<std::string>())["token"].get<std::string>());
  }
  // Only E00003 triggers a new login; E00001 and the undecodable body leave tok2 in use.
  ASSERT_GE(order.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 6),
            (std::vector<std::string>{"login", "tok1", "login", "tok2", "tok2", "tok2"}));
  // Both error codes appear in the printed output.
  EXPECT_NE(out.find("错误码：E00003"), std::string::npos);
  EXPECT_NE(out.find("错误码：E00001"), std::string::npos);
}

TEST_F(ISolarCloudTest, FailedLoginsAndAlarmQueriesAreRetriedAfterAPause) {
  MockHttpServer mock;
  // Logins answer 500, then a token of the wrong type that fails decoding, then success, which
  // takes three attempts; the alarm query first gets 502.
  mock.Script(
      {{kLogin, {{{"status", 500}}, {{"status", 200}, {"json", {{"result_data", {{"token", 5}}}}}}, Login("t")}},
       {kData, {DataAnswer({{{"device_sn", "A"}, {"ps_key", "k"}, {"dev_fault_status", 2}}})}},
       {kAlarm, {{{"status", 502}}, Alarm({{{"fault_type_code", 42}}})}}});
  sc::ISolarCloudDriver d;
  d.SetHandOver(tap_.out);
  const auto t0 = std::chrono::steady_clock::now();
  // A 1 ms comInterval keeps the polling pause from adding noticeably to the measured time.
  ASSERT_FALSE(d.Start(Task(mock.H2Url(), {Device("A", {{"fault_type_code", "A_f"}})}, json::object(), 1).dump()));
  auto b = Next();
  ASSERT_TRUE(b);
  ASSERT_EQ(b->size(), 1u);
  EXPECT_EQ((*b)[0].Val, "42");
  // Two failed logins and one failed query, each followed by a pause of at least 1 s.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 3s);
  auto seen = mock.Requests();
  // Exactly three logins: once a token is obtained, the data answer gives no reason to log in
  // again.
  EXPECT_EQ(MockHttpServer::OnPath(seen, kLogin).size(), 3u);
  EXPECT_GE(MockHttpServer::OnPath(seen, kAlarm).size(), 2u);
}

TEST(ISolarCloudTls, UnknownCertificatesAndPlainUrlsAreRefused) {
  MockHttpServer mock;
  mock.Script({{"*", {Login("t")}}});
  // A channel object that was never started: sendHttpContent is called directly and uses only its
  // own Timeout and TLS settings.
  sc::ISolarCloud c;
  c.Timeout = 10000;
  std::string answer;
  c.channelAdvance.TLSVerify = true;
  // With verification against the system store, the mock's certificate is rejected, and the error
  // text carries both the fixed prefix and the word certificate.
  auto err = c.sendHttpContent("{}", mock.H2Url() + "openapi/login", answer);
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("通讯出错"), std::string::npos);
  EXPECT_NE(err->find("certificate"), std::string::npos) << *err;

  // Naming the mock's certificate as CAFile makes verification succeed.
  c.channelAdvance.CAFile = mock.CertFile();
  EXPECT_FALSE(c.sendHttpContent("{}", mock.H2Url() + "openapi/login", answer));

  c.channelAdvance.CAFile.clear();
  c.channelAdvance.TLSVerify = false;
  EXPECT_FALSE(c.sendHttpContent("{}", mock.H2Url() + "openapi/login", answer));
  // Both are refused before any request reaches the mock, since every recorded request below came
  // through the h2 server.
  EXPECT_TRUE(c.sendHttpContent("{}", mock.H1Url() + "openapi/login", answer));     // not https
  EXPECT_TRUE(c.sendHttpContent("{}", mock.H1TlsUrl() + "openapi/login", answer));  // no HTTP/2
  for (const auto& r : mock.Requests()) EXPECT_EQ(r["server"], "h2");
}

TEST(ISolarCloudValues, RegisteredUnderItsKey) {
  sc::Register();
  // Lookup returns the creator that Register stored; the created plugin is a driver that also
  // accepts writes.
  auto create = left::inputs::Lookup("iSolarCloud");
  ASSERT_TRUE(create);
  auto plugin = create();
  ASSERT_TRUE(dynamic_cast<sc::ISolarCloudDriver*>(plugin.get()));
  ASSERT_TRUE(dynamic_cast<left::inputs::IInputWritePlugin*>(plugin.get()));
}
