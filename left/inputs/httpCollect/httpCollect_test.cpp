/*
 * Tests the HTTP collector: date substitution, decoding of "advance", channel parsing, and polling
 * end to end against a local mock HTTP server over HTTP/1.1, HTTP/2 with TLS, failing endpoints
 * and failing scripts. The fixture works inside a temporary directory that holds
 * Format/httpCollect/, so templates written there are found through the relative kTemplateDir.
 * Drivers hand over to an InputTap, whose read channel Collect drains until a condition holds or a
 * deadline passes. Console output is captured where the log lines themselves are checked.
 */
#include "left/inputs/httpCollect/httpCollect.h"
#include "left/inputs/inputs_testing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>

#include "leftcache/leftcache.h"
#include "tests/support/httpmock/httpmock.h"

namespace hc = left::inputs::httpCollect;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Runs a test inside a private working directory holding Format/httpCollect/.
class HttpCollectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    // The template directory is created before the change of directory so the relative path exists
    // as soon as the working directory moves.
    std::filesystem::create_directories(dir_ / "Format/httpCollect");
    std::filesystem::current_path(dir_.path());
  }
  // The old directory is restored so later tests, and the removal of dir_, do not run inside it.
  void TearDown() override { std::filesystem::current_path(old_cwd_); }

  void Template(const std::string& name, const std::string& text) {
    // The stream is a temporary that is closed at the end of the statement, so the file is
    // complete before any channel reads it.
    std::ofstream(dir_ / ("Format/httpCollect/" + name)) << text;
  }

  // Collects batches until `done` holds for the records seen so far.
  model::Records Collect(const std::function<bool(const model::Records&)>& done, std::chrono::seconds limit = 30s) {
    model::Records seen;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(seen)) {
      // Every wait uses the same deadline, so the whole collection is bounded by `limit`. A
      // timeout returns what was seen so far and leaves the caller's checks to fail.
      auto b = ch_->RecvUntil(deadline);
      if (!b) break;
      seen.insert(seen.end(), (*b)->begin(), (*b)->end());
    }
    return seen;
  }

  testsupport::TempDir dir_;
  std::filesystem::path old_cwd_;
  // What the inputs under test hand over.
  left::inputs::InputTap tap_;
  // Binds to the tap's read channel once, when the fixture is built.
  std::shared_ptr<left::inputs::RecordsChannel>& ch_ = tap_.reads;
};

// A channel with one device "d" whose tags are temp -> <prefix>_temp and hum -> <prefix>_hum.
json Channel(const std::string& prefix, json advance, json config = {{"timeout", 10000}}, json interval = 100) {
  // The defaults give each request a 10 s limit and poll every 100 ms, e.g. Channel("p", ...)
  // yields the tags p_temp and p_hum.
  return {
      {"comInterval", interval},
      {"config", config},
      {"advance", advance},
      {"devices",
       {{{"slaveID", "d"},
         {"tags",
          {{{"attributes1", "temp"}, {"id", prefix + "_temp"}}, {{"attributes1", "hum"}, {"id", prefix + "_hum"}}}}}}}};
}

// Maps the members of the answer onto the tags named by devices.
const char* kMapTemplate = R"(
var body = JSON.parse(data);
var out = [];
for (var dev in devices) {
  for (var name in devices[dev]) {
    if (body[name] !== undefined)
      out.push({id: devices[dev][name], status: 192, val: String(body[name]), timestamp: 1700000000});
  }
}
JSON.stringify(out);
)";

// Values are compared as text, so a number 21.5 in the answer must come back from the template as
// "21.5".
bool HasGood(const model::Records& rs, const std::string& id, const std::string& val) {
  for (const auto& r : rs)
    if (r.Id == id && r.Status == model::QUALITY_GOOD && r.Val == val) return true;
  return false;
}
// Matches the records errUpdate sends: bad quality and value "0".
bool HasError(const model::Records& rs, const std::string& id) {
  for (const auto& r : rs)
    if (r.Id == id && r.Status == model::QUALITY_BAD && r.Val == "0") return true;
  return false;
}

}  // namespace

TEST(HttpCollectUnit, DatesAroundAMonthEnd) {
  // With TZ set to UTC, the local dates equal the UTC dates of the timegm-built instants. The
  // cases cover a leap-year February, a plain February, a year end at 23:00 and a URL without
  // placeholders.
  setenv("TZ", "UTC", 1);
  tzset();
  auto at = [](int y, int mo, int d, int h) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    return std::chrono::system_clock::from_time_t(timegm(&tm));
  };
  struct {
    std::chrono::system_clock::time_point now;
    const char* url;
    const char* want;
  } cases[] = {
      {at(2024, 3, 1, 10), "http://h/q?from=[lastDate]&to=[currentDate]", "http://h/q?from=2024-02-29&to=2024-03-01"},
      {at(2023, 3, 1, 0), "http://h/[lastDate]", "http://h/2023-02-28"},
      {at(2024, 1, 1, 23), "[lastDate]/[lastDate]/[currentDate]", "2023-12-31/2023-12-31/2024-01-01"},
      {at(2024, 4, 30, 12), "http://h/plain", "http://h/plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(hc::ReplaceDates(c.url, c.now), c.want) << c.url;
}

TEST(HttpCollectUnit, SettingsDecoding) {
  hc::ChannelAdvance a;
  // Keys match in any letter case ("URL", "FORMAT", "tlsverify"); a null "model" and the unknown
  // key "other" are accepted without error.
  ASSERT_FALSE(hc::DecodeChannelAdvance(json{{"URL", "http://x/"},
                                             {"Method", "POST"},
                                             {"header", {{"a", "b"}}},
                                             {"parameter", "p"},
                                             {"FORMAT", "f.js"},
                                             {"model", nullptr},
                                             {"other", 5},
                                             {"tlsverify", false}},
                                        a));
  EXPECT_EQ(a.URL, "http://x/");
  EXPECT_EQ(a.Method, "POST");
  EXPECT_EQ(a.Header, (json{{"a", "b"}}));
  EXPECT_EQ(a.Parameter, "p");
  EXPECT_EQ(a.Format, "f.js");
  EXPECT_FALSE(a.TLSVerify);

  // Each bad input has one member of the wrong type and must return an error.
  for (const json& bad : {json{{"url", 5}}, json{{"header", "x"}}, json{{"format", true}}, json{{"tlsVerify", "no"}}}) {
    hc::ChannelAdvance b;
    EXPECT_TRUE(hc::DecodeChannelAdvance(bad, b)) << bad;
  }
}

TEST(HttpCollectUnit, ChannelParsing) {
  auto dev = [](const char* sid, json tags) { return json{{"slaveID", sid}, {"tags", tags}}; };
  json tags1 = {{{"attributes1", "a"}, {"id", "t1"}}, {{"attributes1", 5}, {"id", "bad"}}, "nonobject"};
  // Of the seven entries, the plain string, the channel without config and the channel with an
  // empty device list are skipped, leaving four. Tags with a non-string attributes1 and non-object
  // tag entries are dropped, as are the devices 5 and {"slaveID":1}. An "advance" that is not an
  // object is accepted.
  json task = json::array({
      "not a channel",
      {{"devices", {dev("x", tags1)}}},                              // no config: skipped
      {{"config", {{"timeout", 250}}}, {"devices", json::array()}},  // no devices: skipped
      {{"config", json::object()}, {"comInterval", 0}, {"devices", {dev("A", tags1)}}},
      {{"config", {{"timeout", "x"}}},
       {"advance", "not an object"},
       {"devices", {dev("A", tags1), dev("A", {{{"attributes1", "b"}, {"id", "t2"}}}), 5, {{"slaveID", 1}}}}},
      {{"config", json::object()}, {"comInterval", "x"}, {"devices", {dev("B", json::array())}}},
      {{"config", json::object()}, {"comInterval", -5}, {"devices", {dev("C", json::array())}}},
  });
  hc::HttpCollectDriver d;
  ASSERT_FALSE(d.parseChannelConfig(task));
  // The four kept channels are in task order.
  ASSERT_EQ(d.cloudInstances.size(), 4u);
  const auto& c0 = *d.cloudInstances[0];
  EXPECT_EQ(c0.CommInterval, 1u);  // 0 becomes 1
  EXPECT_EQ(c0.Timeout, 1000u);
  EXPECT_EQ(c0.deviceAddr2tags, (hc::DeviceMap{{"A", {{"a", "t1"}}}}));
  const auto& c1 = *d.cloudInstances[1];
  EXPECT_EQ(c1.CommInterval, 1000u);                                     // missing: the default
  EXPECT_EQ(c1.Timeout, 1000u);                                          // not a number: the default
  EXPECT_EQ(c1.deviceAddr2tags, (hc::DeviceMap{{"A", {{"b", "t2"}}}}));  // the later device wins
  // The text "x" as interval gives 1 here rather than the default, while -5 in the next channel
  // gives the default.
  EXPECT_EQ(d.cloudInstances[2]->CommInterval, 1u);
  EXPECT_EQ(d.cloudInstances[2]->deviceAddr2tags, (hc::DeviceMap{{"B", {}}}));
  EXPECT_EQ(d.cloudInstances[3]->CommInterval, 1000u);  // negative: the default

  hc::HttpCollectDriver d2;
  // A wrongly typed advance member fails the parse. Start fails for the same cause, for a task
  // that is not an array, and for text that is not JSON.
  EXPECT_TRUE(d2.parseChannelConfig(
      json::array({{{"config", json::object()}, {"advance", {{"url", 1}}}, {"devices", {dev("A", tags1)}}}})));
  EXPECT_TRUE(d2.Start(R"([{"config":{},"advance":{"method":[]},"devices":[{"slaveID":"A","tags":[]}]}])"));
  EXPECT_TRUE(d2.Start("{\"not\":\"a list\"}"));
  EXPECT_TRUE(d2.Start("[not json"));
}

// Covers values mapped by the template, a GET over HTTP/1.1, date placeholders, and the header
// rules: only the good-quality cached tag and the literal string header are sent.
TEST_F(HttpCollectTest, PlainGetWithDatesHeadersAndTemplate) {
  testsupport::MockHttpServer mock;
  mock.Script({{"/data", {{{"status", 200}, {"json", {{"temp", 21.5}, {"hum", 40}}}}}}});
  Template("map.js", kMapTemplate);
  leftcache::cache::InsertCache(
      {{"hdr_good", model::QUALITY_GOOD, "tok-1", 1}, {"hdr_bad", model::QUALITY_BAD, "tok-2", 1}});
  model::GoRecord cached;
  // The cached value is read back so the expected header text is known.
  ASSERT_TRUE(leftcache::cache::GetCacheTag("hdr_good", cached));

  json header = {{"x-token", {{"Type", "TagID"}, {"tagID", "hdr_good"}}},
                 {"x-bad", {{"Type", "TagID"}, {"tagID", "hdr_bad"}}},
                 {"x-missing", {{"Type", "TagID"}, {"tagID", "no_such_tag"}}},
                 {"x-other", {{"Type", "Other"}, {"tagID", "hdr_good"}}},
                 {"x-num", 5},
                 {"content-type", "text/plain"}};
  const std::string url = mock.H1Url() + "data?from=[lastDate]&to=[currentDate]";
  hc::HttpCollectDriver d;
  d.SetHandOver(tap_.out);
  // The URL is expanded both before and after the run because a date change during the test can
  // shift it; the request must match one of the two.
  const auto before = hc::ReplaceDates(url, std::chrono::system_clock::now());
  ASSERT_FALSE(d.Start(json::array({Channel("p", {{"url", url}, {"format", "map.js"}, {"header", header}})}).dump()));

  auto recs =
      Collect([](const model::Records& rs) { return HasGood(rs, "p_temp", "21.5") && HasGood(rs, "p_hum", "40"); });
  EXPECT_TRUE(HasGood(recs, "p_temp", "21.5"));
  EXPECT_TRUE(HasGood(recs, "p_hum", "40"));
  EXPECT_EQ(recs.front().Timestamp, 1700000000);  // used as the template gave it

  // Two requests show the channel re-arms its timer after the first answer.
  auto seen = mock.WaitRequests([](const json& r) { return r.size() >= 2; });  // it keeps polling
  ASSERT_GE(seen.size(), 2u);
  const auto after = hc::ReplaceDates(url, std::chrono::system_clock::now());
  const json& r = seen[0];
  EXPECT_EQ(r["method"], "GET");
  EXPECT_EQ(r["httpVersion"], "1.1");
  // The mock reports the request path with a leading slash; dropping it and prefixing H1Url
  // rebuilds the full URL.
  const std::string got = mock.H1Url() + std::string(r["url"]).substr(1);
  EXPECT_TRUE(got == before || got == after) << got;
  EXPECT_EQ(r["headers"]["x-token"], cached.Val);
  EXPECT_EQ(r["headers"]["content-type"], "text/plain");
  for (const char* absent : {"x-bad", "x-missing", "x-other", "x-num"})
    EXPECT_FALSE(r["headers"].contains(absent)) << absent;
}

TEST_F(HttpCollectTest, Http2PostOverTls) {
  testsupport::MockHttpServer mock;
  mock.Script({{"/api", {{{"status", 200}, {"json", {{"temp", 1}, {"hum", 2}}}}}}});
  Template("map.js", kMapTemplate);
  // "Https" in any letter case selects HTTP/2; once trusted through a CA file,
  // once with verification off.
  std::string base = mock.H2Url();
  // Rewrites the scheme's first five letters in mixed case.
  std::string mixed = "HttpS" + base.substr(5);
  hc::HttpCollectDriver d;
  d.SetHandOver(tap_.out);
  // The mixed-case scheme must still select HTTP/2. One channel trusts the mock's certificate
  // through caFile, the other turns verification off.
  ASSERT_FALSE(d.Start(json::array({Channel("ca", {{"url", mixed + "api"},
                                                   {"method", "POST"},
                                                   {"parameter", "{\"q\":1}"},
                                                   {"format", "map.js"},
                                                   {"caFile", mock.CertFile()}}),
                                    Channel("nv", {{"url", base + "api"},
                                                   {"method", "POST"},
                                                   {"parameter", "{\"q\":2}"},
                                                   {"format", "map.js"},
                                                   {"tlsVerify", false}})})
                           .dump()));
  auto recs =
      Collect([](const model::Records& rs) { return HasGood(rs, "ca_temp", "1") && HasGood(rs, "nv_hum", "2"); });
  EXPECT_TRUE(HasGood(recs, "ca_temp", "1"));
  EXPECT_TRUE(HasGood(recs, "nv_hum", "2"));
  // A set is used because both channels poll repeatedly and their order is not fixed.
  std::set<std::string> bodies;
  for (const auto& r : mock.Requests()) {
    EXPECT_EQ(r["httpVersion"], "2.0");
    EXPECT_EQ(r["method"], "POST");
    bodies.insert(r["body"].get<std::string>());
  }
  EXPECT_EQ(bodies, (std::set<std::string>{"{\"q\":1}", "{\"q\":2}"}));
}

// Every case is a channel whose request or template fails in its own way. Each tag of each channel
// must arrive as bad quality with value "0", and no record may be good.
TEST_F(HttpCollectTest, FailuresMarkEveryTagOfTheChannelError) {
  testsupport::MockHttpServer mock;
  mock.Script({{"/ok", {{{"status", 200}, {"body", "{}"}}}},
               {"/404", {{{"status", 404}, {"body", "nope"}}}},
               {"/500", {{{"status", 500}, {"body", "boom"}}}},
               {"/hang", {{{"hang", true}}}}});
  struct Case {
    const char* name;
    std::string url;
    const char* tmpl;
    json extra;
  };
  const std::string h1 = mock.H1Url();
  // Without a caFile the mock's HTTP/2 endpoint fails the certificate check. The HTTP/1.1 TLS
  // endpoint fails because an https URL always asks for HTTP/2, and port 1 has no listener. The
  // templates give no value, undefined, a throw, a syntax error, an endless loop, an object
  // instead of an array, and a text status.
  std::vector<Case> cases = {
      {"s404", h1 + "404?key=S3cr3tKey", "[]", {}},
      {"s500", h1 + "500", "[]", {}},
      {"untrusted", mock.H2Url() + "ok", "[]", {}},                    // unknown certificate
      {"noh2", mock.H1TlsUrl() + "ok", "[]", {{"tlsVerify", false}}},  // no HTTP/2
      {"refused", "http://127.0.0.1:1/", "[]", {}},                    // nothing listens
      {"undef", h1 + "ok", "var x = 1; undefined;", {}},               // no JSON answer
      {"novalue", h1 + "ok", "var x = 1;", {}},                        // no final expression
      {"throws", h1 + "ok", "throw new Error('bad data');", {}},
      {"syntax", h1 + "ok", "JSON.stringify([", {}},
      {"loops", h1 + "ok", "while (true) {}", {}},
      {"object", h1 + "ok", "JSON.stringify({id: 'x'})", {}},
      {"badstatus", h1 + "ok", "JSON.stringify([{id: 'x', status: 'Good'}])", {}},
  };
  json channels = json::array();
  for (const auto& c : cases) {
    Template(std::string(c.name) + ".js", c.tmpl);
    json adv = {{"url", c.url}, {"format", std::string(c.name) + ".js"}};
    // A default-constructed extra is JSON null, not an object, so an empty object is used for the
    // update.
    adv.update(c.extra.is_object() ? c.extra : json::object());
    channels.push_back(Channel(c.name, adv, {{"timeout", 5000}}, 200));
  }
  // A silent endpoint ends by the channel's time limit.
  Template("hang.js", "[]");
  // The 300 ms request limit lets the silent endpoint fail well before the test's deadline.
  channels.push_back(Channel("hang", {{"url", h1 + "hang"}, {"format", "hang.js"}}, {{"timeout", 300}}, 200));
  // The hang case is added only to the expectations; its channel and template are set up just
  // above.
  cases.push_back({"hang", "", "", {}});

  hc::HttpCollectDriver d;
  d.SetHandOver(tap_.out);
  // The 300 ms script limit ends the endless loop, and that number appears in the timeout line
  // checked below.
  d.SetScriptTimeLimit(300ms);
  testing::internal::CaptureStdout();
  ASSERT_FALSE(d.Start(channels.dump()));
  // The longer deadline leaves room for every channel to report at least one failure.
  auto recs = Collect(
      [&](const model::Records& rs) {
        for (const auto& c : cases)
          if (!HasError(rs, std::string(c.name) + "_temp") || !HasError(rs, std::string(c.name) + "_hum")) return false;
        return true;
      },
      60s);
  std::string out = testing::internal::GetCapturedStdout();
  for (const auto& c : cases) {
    EXPECT_TRUE(HasError(recs, std::string(c.name) + "_temp")) << c.name;
    EXPECT_TRUE(HasError(recs, std::string(c.name) + "_hum")) << c.name;
  }
  for (const auto& r : recs) EXPECT_NE(r.Status, model::QUALITY_GOOD) << r.Id;
  // The query (a key here) is masked in every line.
  EXPECT_NE(out.find("HTTP " + h1 + "404?***的状态码:404"), std::string::npos);
  EXPECT_NE(out.find("HTTP " + h1 + "404?***通讯出错,status code 404"), std::string::npos);
  EXPECT_EQ(out.find("S3cr3tKey"), std::string::npos);
  // The message of the thrown script error reaches the log.
  EXPECT_NE(out.find("Error: bad data"), std::string::npos);
  EXPECT_NE(out.find("the script ran longer than 300 ms"), std::string::npos);
}

// A missing template file and a name with a path separator both leave the template empty. Each
// poll still sends its request but delivers nothing, not even error records.
TEST_F(HttpCollectTest, MissingTemplateOnlyLogsItsReadError) {
  testsupport::MockHttpServer mock;
  mock.Script({{"*", {{{"status", 200}, {"body", "{}"}}}}});
  Template("real.js", "[]");
  hc::HttpCollectDriver d;
  d.SetHandOver(tap_.out);
  testing::internal::CaptureStdout();
  ASSERT_FALSE(d.Start(json::array({Channel("m", {{"url", mock.H1Url() + "a"}, {"format", "nope.js"}}),
                                    Channel("e", {{"url", mock.H1Url() + "b"}, {"format", "../httpCollect/real.js"}})})
                           .dump()));
  // Three requests per path show that polling goes on despite the template errors, by which time
  // any delivery would already be queued.
  auto seen = mock.WaitRequests([](const json& r) {
    return testsupport::MockHttpServer::OnPath(r, "/a").size() >= 3 &&
           testsupport::MockHttpServer::OnPath(r, "/b").size() >= 3;
  });
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_GE(seen.size(), 6u);
  EXPECT_FALSE(ch_->TryRecv());  // neither values nor Error reports
  EXPECT_NE(out.find("模板文件路径：[Format/httpCollect/nope.js],读取出错: "), std::string::npos) << out;
  EXPECT_NE(out.find("nope.js read error"), std::string::npos);
  // The name is refused before reading, although a file exists at that relative path.
  EXPECT_NE(out.find("模板文件路径：[Format/httpCollect/../httpCollect/real.js],读取出错: invalid template file name"),
            std::string::npos);
}

// The created plugin is the driver and also a write plugin. Its write calls accept input and send
// no result, and Stop does nothing.
TEST(HttpCollectUnit, RegisteredUnderItsKey) {
  hc::Register();
  auto create = left::inputs::Lookup("HTTP_Collect");
  ASSERT_TRUE(create);
  auto plugin = create();
  ASSERT_TRUE(dynamic_cast<hc::HttpCollectDriver*>(plugin.get()));
  auto* w = dynamic_cast<left::inputs::IInputWritePlugin*>(plugin.get());
  ASSERT_TRUE(w);
  w->EnableWriteCallBack();
  w->Write({{"t", "1"}});  // accepted and dropped
  plugin->Stop();
}
