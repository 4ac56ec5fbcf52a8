// The "influx2.x" storage against a scripted HTTP server standing in for
// InfluxDB 2.x.
#include "right/outputs/rdb/influx2Storage/influx2Storage.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <thread>

#include "eventbus/eventbus.h"
#include "leftcache/leftcache.h"
#include "right/outputs/rdb/testlog.h"
#include "tests/support/httpmock/httpmock.h"
#include "tests/support/opendb.h"
#include "utils/task.h"

namespace right::outputs::rdb::influx2Storage {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Eventually;
using testing::LogCapture;

using testing::Recs;

// Each test opens a fresh config database and a scripted server. The storages made by Run are
// stopped in TearDown.
class Influx2Mock : public ::testing::Test {
 protected:
  void SetUp() override {
    utils::SetFatalLogPath(dir_ / "fatal.log");
    // There are 12000 point rows plus one whose id holds a line break, all for "influx2.x". The
    // chunking and left-out-record tests draw on them.
    std::string points = "INSERT INTO right_rdb_point VALUES ";
    for (int i = 0; i < 12000; ++i)
      points += std::string(i ? "," : "") + "('d.t" + std::to_string(i) + "','influx2.x')";
    points += ",('bad\nid','influx2.x')";
    cfgdb_ = testsupport::OpenConfigDb(dir_ / "c.db", {points});
    port_ = std::stoi(srv_.H1Url().substr(std::string("http://127.0.0.1:").size()));
  }
  void TearDown() override {
    for (auto& s : storages_) s->Stop();
    storages_.clear();
  }
  Influx2Manager* Run(infos::PatternType p = infos::Changed,
                      const std::string& mapping = R"({"tag":{"id":"tagId"},"field":{"val":"value","status":"q"}})") {
    infos::StorageConfig c;
    c.Name = "influx2.x";
    c.Pattern = p;
    // The DSN text holds the token, so the failed-connect log can be checked for masking.
    c.Connection = "influx2 with token tok-SECRET-1";
    c.SQL = mapping;
    c.Parameter = "1";  // timer: every second
    // "my org" and "b&1" exercise query escaping. connectTimeout 1 bounds each readiness probe to
    // one second.
    c.ConnectionJson = R"({"ip":"127.0.0.1","port":)" + std::to_string(port_) +
                       R"(,"token":"tok-SECRET-1","org":"my org","dbname":"b&1","measurement":"m","connectTimeout":1,"writeTimeout":4})";
    auto s = std::make_unique<Influx2Manager>();
    Error e = s->Start(ctx_.get_token(), cfgdb_, c);
    EXPECT_FALSE(e) << *e;
    // Start returns before the first connect: the tests look at its outcome
    EXPECT_TRUE(Eventually([&] { return !s->Connecting(); }, 10s));
    storages_.push_back(std::move(s));
    std::this_thread::sleep_for(50ms);
    return storages_.back().get();
  }
  json Writes() { return testsupport::MockHttpServer::OnPath(srv_.Requests(), "/api/v2/write"); }

  testsupport::TempDir dir_;
  testsupport::MockHttpServer srv_;
  int port_ = 0;
  LogCapture log_;
  std::shared_ptr<utils::sqldb::DB> cfgdb_;
  std::stop_source ctx_;
  std::vector<std::unique_ptr<Influx2Manager>> storages_;
};

TEST_F(Influx2Mock, WritesWithTokenOrgAndBucket) {
  // There is one scripted answer per path: 200 for readiness and 204 for each write.
  srv_.Script({{"/ready", {{{"status", 200}}}}, {"/api/v2/write", {{{"status", 204}}}}});
  auto* s = Run();
  EXPECT_TRUE(s->Online());
  EXPECT_TRUE(log_.Has("influx2 connect success"));
  eventbus::PublishCOVRecords(model::MakeRecords(Recs(0, 2)));
  auto reqs = srv_.WaitRequests([](const json& r) { return testsupport::MockHttpServer::OnPath(r, "/api/v2/write").size() == 1; }, 5s);
  auto w = testsupport::MockHttpServer::OnPath(reqs, "/api/v2/write");
  ASSERT_EQ(w.size(), 1u) << log_.Text();
  EXPECT_EQ(w[0]["method"], "POST");
  // In the query, the blank becomes %20 and "&" becomes %26.
  EXPECT_EQ(w[0]["url"], "/api/v2/write?org=my%20org&bucket=b%261&precision=ns");
  EXPECT_EQ(w[0]["headers"]["authorization"], "Token tok-SECRET-1");
  const std::string body = w[0]["body"];
  // Fields follow key order, so "q" comes before "value". The trailing 1 is the first digit of the
  // nanosecond time.
  EXPECT_EQ(body.rfind("m,tagId=d.t0 q=\"Error\",value=\"0\" 1", 0), 0u) << body;
  EXPECT_NE(body.find("\nm,tagId=d.t1 q=\"Good\",value=\"1\" 1"), std::string::npos) << body;
  EXPECT_FALSE(log_.Has("execute commit occur error"));
}

// A tag id that cannot be a tag value leaves out its own record in every
// batch, warned about once; the rest is written.
TEST_F(Influx2Mock, UnwritableTagIdLeavesOutItsRecordOnly) {
  srv_.Script({{"/ready", {{{"status", 200}}}}, {"/api/v2/write", {{{"status", 204}}}}});
  Run();
  for (int round = 1; round <= 2; ++round) {
    // The middle record cannot be a tag value and is left out, while the other two are written in
    // both rounds.
    eventbus::PublishCOVRecords(model::MakeRecords(
        {{"d.t0", model::QUALITY_GOOD, "a", 1}, {"bad\nid", model::QUALITY_GOOD, "b", 1}, {"d.t1", 0, "c", 1}}));
    auto reqs = srv_.WaitRequests(
        [&](const json& r) { return testsupport::MockHttpServer::OnPath(r, "/api/v2/write").size() == size_t(round); },
        5s);
    auto w = testsupport::MockHttpServer::OnPath(reqs, "/api/v2/write");
    ASSERT_EQ(w.size(), size_t(round)) << log_.Text();
    const std::string body = w.back()["body"];
    EXPECT_EQ(body.rfind("m,tagId=d.t0 q=\"Good\",value=\"a\" ", 0), 0u) << body;
    EXPECT_NE(body.find("\nm,tagId=d.t1 q=\"Error\",value=\"c\" "), std::string::npos) << body;
    // Each of the two points ends in a line break, so the break inside "bad\nid" never reaches the
    // body.
    EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 2) << body;
  }
  // The warning appears once over both rounds.
  EXPECT_EQ(log_.Count("tag \"bad\\nid\" is left out of the writes"), 1u) << log_.Text();
  EXPECT_FALSE(log_.Has("execute commit occur error")) << log_.Text();
}

TEST_F(Influx2Mock, RefusedWritesKeepItOnline) {
  srv_.Script({{"/ready", {{{"status", 200}}}},
               {"/api/v2/write", {{{"status", 401}, {"json", {{"code", "unauthorized"}, {"message", "unauthorized access"}}}}}}});
  // This uses the timer pattern with no tag mapping; the cached record is what each timed run
  // writes.
  auto* s = Run(infos::Timer, R"({"field":{"val":"v"}})");
  leftcache::cache::InsertCache(Recs(0, 1));
  // one storing run per second
  ASSERT_TRUE(Eventually([&] { return log_.Count("execute commit occur error: HTTP 401: unauthorized access") >= 2; },
                         8s))
      << log_.Text();
  // A refused write does not take the storage offline, and no reconnect happens.
  EXPECT_TRUE(s->Online());
  EXPECT_EQ(log_.Count("influx2 connect success"), 1u);
  EXPECT_FALSE(log_.Has("tok-SECRET-1"));
}

TEST_F(Influx2Mock, FirstConnectFailsAndIsRetried) {
  // The answers come in turn: 503 with a body, a hang cut by the one-second timeout, then 200.
  srv_.Script({{"/ready", {{{"status", 503}, {"body", "not yet"}}, {{"hang", true}}, {{"status", 200}}}},
               {"/api/v2/write", {{{"status", 204}}}}});
  ::testing::internal::CaptureStdout();
  const auto t0 = std::chrono::steady_clock::now();
  auto* s = Run();
  EXPECT_FALSE(s->Online());
  // The DSN is logged with the token masked.
  EXPECT_TRUE(log_.Has("open remote database connection failed,DSN : influx2 with token ***"));
  // 503, then a readiness check that never answers (cut at 1 s), then ready
  const bool online = Eventually([&] { return s->Online(); }, 14s);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(online) << log_.Text() << out;
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 9s);
  EXPECT_NE(out.find("influx2 connect fail：HTTP 503: not yet\n"), std::string::npos) << out;
  EXPECT_NE(out.find("influx2 connect fail：Operation timed out"), std::string::npos) << out;
  // Exactly one probe is made per scripted answer.
  EXPECT_EQ(srv_.OnPath(srv_.Requests(), "/ready").size(), 3u);
  EXPECT_FALSE(log_.Has("tok-SECRET-1"));
}

TEST_F(Influx2Mock, LargeRunGoesInChunks) {
  // The first write fails with 500 and every later one succeeds.
  srv_.Script({{"/ready", {{{"status", 200}}}}, {"/api/v2/write", {{{"status", 500}, {"body", "boom"}}, {{"status", 204}}}}});
  Run();
  eventbus::PublishCOVRecords(model::MakeRecords(Recs(0, 12000)));
  auto reqs = srv_.WaitRequests([](const json& r) { return testsupport::MockHttpServer::OnPath(r, "/api/v2/write").size() == 3; }, 10s);
  auto w = testsupport::MockHttpServer::OnPath(reqs, "/api/v2/write");
  ASSERT_EQ(w.size(), 3u);
  size_t lines[3];
  for (int i = 0; i < 3; ++i) {
    const std::string b = w[i]["body"];
    // Each point ends with a line break, so counting line breaks counts points.
    lines[i] = static_cast<size_t>(std::count(b.begin(), b.end(), '\n'));
  }
  EXPECT_EQ(lines[0], 5000u);
  EXPECT_EQ(lines[1], 5000u);
  // 12000 records split into 5000, 5000 and 2000.
  EXPECT_EQ(lines[2], 2000u);
  // the first chunk's failure is the run's, the others were still sent
  ASSERT_TRUE(log_.WaitFor("execute commit occur error: HTTP 500: boom", 2s)) << log_.Text();
}

TEST_F(Influx2Mock, CollectBatchesWaitForAStalledServer) {
  // Only the first write is held for two seconds.
  srv_.Script({{"/ready", {{{"status", 200}}}}, {"/api/v2/write", {{{"status", 204}, {"delayMs", 2000}}, {{"status", 204}}}}});
  Run(infos::Collect);
  // Five one-record batches are published, one at a time.
  for (int i = 0; i < 5; ++i) eventbus::PublishCollectRecords(model::MakeRecords(Recs(i, i + 1)));
  auto reqs = srv_.WaitRequests([](const json& r) { return testsupport::MockHttpServer::OnPath(r, "/api/v2/write").size() == 5; }, 10s);
  auto w = testsupport::MockHttpServer::OnPath(reqs, "/api/v2/write");
  ASSERT_EQ(w.size(), 5u) << log_.Text();
  for (int i = 0; i < 5; ++i) {
    const std::string b = w[i]["body"];
    // The writes arrive in publish order, each starting with its own record's tag.
    EXPECT_EQ(b.rfind("m,tagId=d.t" + std::to_string(i) + " ", 0), 0u) << b;
  }
  EXPECT_FALSE(log_.Has("execute commit occur error"));
}

}  // namespace
}  // namespace right::outputs::rdb::influx2Storage
