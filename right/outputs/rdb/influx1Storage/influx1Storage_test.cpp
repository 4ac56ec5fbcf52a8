// The "influx1.x" storage against a private influxd: the mapping, values that
// need escaping read back unchanged, a stopped server, authentication.
#include "right/outputs/rdb/influx1Storage/influx1Storage.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "eventbus/eventbus.h"
#include "right/outputs/rdb/testlog.h"
#include "tests/support/influxdb.h"
#include "tests/support/opendb.h"
#include "utils/task.h"

namespace right::outputs::rdb::influx1Storage {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::LogCapture;

using testing::Recs;

// The fixture shares one server process across the suite. Each test gets its own database and a
// config database that lists 20 plain tag ids plus five awkward ones under "influx1.x".
class Influx1Live : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { srv_ = new testsupport::InfluxDB(); }
  static void TearDownTestSuite() {
    delete srv_;
    srv_ = nullptr;
  }
  void SetUp() override {
    utils::SetFatalLogPath(dir_ / "fatal.log");
    // `n_` only grows, so database names run gw1, gw2, ... and no test sees another test's points.
    db_ = "gw" + std::to_string(++n_);
    ASSERT_NE(srv_->Query("CREATE DATABASE " + db_), "") << srv_->Log();
    std::string points = "INSERT INTO right_rdb_point VALUES ";
    for (int i = 0; i < 20; ++i) points += std::string(i ? "," : "") + "('d.t" + std::to_string(i) + "','influx1.x')";
    // These ids hold a quote, a line break, a trailing backslash, an escaped space and an escaped
    // comma, to exercise tag escaping and the left-out path.
    points += ",('odd\"id\\x, y=z','influx1.x'),('bad\nid','influx1.x'),('end\\','influx1.x'),"
              "('sp\\ ace','influx1.x'),('co\\,mma','influx1.x')";
    cfgdb_ = testsupport::OpenConfigDb(dir_ / "c.db", {points});
  }
  void TearDown() override {
    // Storages are stopped while the config database and the stop source they use still exist.
    for (auto& s : storages_) s->Stop();
    storages_.clear();
  }
  std::string Json(int port, const std::string& extra = "") const {
    // The measurement name holds a space and a comma, so every test also checks measurement
    // escaping.
    return R"({"ip":"127.0.0.1","port":)" + std::to_string(port) + R"(,"dbname":")" + db_ +
           R"(","measurement":"m e,x","connectTimeout":2,"writeTimeout":3)" + extra + "}";
  }
  Influx1Manager* Run(const std::string& mapping, const std::string& json, Error* err = nullptr,
                      infos::PatternType pattern = infos::Changed) {
    infos::StorageConfig c;
    c.Name = "influx1.x";
    c.Pattern = pattern;
    c.Connection = "influx://gwadmin:" + srv_->Password() + "@127.0.0.1";
    c.SQL = mapping;
    c.ConnectionJson = json;
    auto s = std::make_unique<Influx1Manager>();
    // When `err` is given, a failed start is handed back instead of failing the test, which lets
    // SettingsFromTheRow check the message.
    Error e = s->Start(ctx_.get_token(), cfgdb_, c);
    if (err) *err = e;
    else
      EXPECT_FALSE(e) << *e;
    if (e) return nullptr;
    // Start returns before the first connect: the tests look at its outcome
    EXPECT_TRUE(Eventually([&] { return !s->Connecting(); }, 10s));
    storages_.push_back(std::move(s));
    std::this_thread::sleep_for(50ms);  // the bus subscription
    return storages_.back().get();
  }
  // Rows come back as a header line followed by one line per point, with the columns joined by
  // '|'.
  std::vector<std::string> Rows() const { return srv_->Rows(db_, "m e,x"); }

  static testsupport::InfluxDB* srv_;
  static int n_;
  testsupport::TempDir dir_;
  LogCapture log_;
  std::string db_;
  std::shared_ptr<utils::sqldb::DB> cfgdb_;
  std::stop_source ctx_;
  std::vector<std::unique_ptr<Influx1Manager>> storages_;
};
testsupport::InfluxDB* Influx1Live::srv_ = nullptr;
int Influx1Live::n_ = 0;

TEST_F(Influx1Live, TagAndFieldsWithTimestamp) {
  auto* s = Run(R"({"tag":{"id":"tagId"},"field":{"val":"value","status":"quality","timestamp":"ts","id":"name"}})",
                Json(srv_->Port()));
  // The storage is online at once, since Run waited for the first connect to finish.
  EXPECT_TRUE(s->Online());
  EXPECT_TRUE(log_.Has("influx1 connect success"));
  eventbus::PublishCOVRecords(model::MakeRecords(Recs(0, 3)));
  // Four lines are expected: the header plus three points, one per distinct tagId.
  ASSERT_TRUE(Eventually([&] { return Rows().size() == 4; }, 5s)) << log_.Text();
  auto rows = Rows();
  EXPECT_EQ(rows[0], "time|name|quality|tagId|ts|value");
  // time|name|quality|tagId|ts|value: strings stay strings, ts an integer
  for (int i = 0; i < 3; ++i) {
    const std::string row = rows[1 + i];
    // Record i has id "d.t<i>", value i and timestamp 1700000000+i, and its quality is Error for
    // even i. For example, row 2 (i = 1) holds "|d.t1|Good|d.t1|1700000001|1".
    EXPECT_NE(row.find("|d.t" + std::to_string(i) + "|" + (i % 2 ? "Good" : "Error") + "|d.t" + std::to_string(i) +
                       "|" + std::to_string(1700000000 + i) + "|" + std::to_string(i)),
              std::string::npos)
        << row;
  }
  EXPECT_FALSE(log_.Has("execute commit occur error"));
  EXPECT_FALSE(log_.Has("WARNING"));
}

TEST_F(Influx1Live, TagOnlyFailsEveryBatchAndReconnects) {
  // A mapping with only a tag produces points without fields, which the server rejects.
  auto* s = Run(R"({"tag":{"id":"tagId"}})", Json(srv_->Port()));
  eventbus::PublishCOVRecords(model::MakeRecords(Recs(0, 2)));
  ASSERT_TRUE(log_.WaitFor("execute commit occur error: Point without fields is unsupported", 3s)) << log_.Text();
  EXPECT_FALSE(s->Online());
  // Two successes: one from Run, one from the watchdog after the failure cleared the status. The 7
  // s limit covers the check period of up to 5 s.
  ASSERT_TRUE(Eventually([&] { return log_.Count("influx1 connect success") == 2; }, 7s)) << log_.Text();
  EXPECT_TRUE(s->Online());
  EXPECT_EQ(Rows().size(), 0u);
}

TEST_F(Influx1Live, FieldsWithoutTagKeepTheLastRecord) {
  Run(R"({"field":{"val":"value","id":"name"}})", Json(srv_->Port()));
  EXPECT_TRUE(log_.Has("WARNING"));
  EXPECT_TRUE(log_.Has("mapping has no tag for \"id\""));
  eventbus::PublishCOVRecords(model::MakeRecords(Recs(0, 3)));
  // Without an id tag all three records share measurement, tag set and second, so only one point
  // remains beside the header.
  ASSERT_TRUE(Eventually([&] { return Rows().size() == 2; }, 5s)) << log_.Text();
  // The wait gives a late write time to show up as a third row before the count is checked.
  std::this_thread::sleep_for(300ms);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  // The surviving point carries the last record's fields: d.t2 with value 2.
  EXPECT_NE(rows[1].find("|d.t2|2"), std::string::npos) << rows[1];
}

TEST_F(Influx1Live, ValuesThatNeedEscapingReadBackUnchanged) {
  // The tag key and the field key need escaping too, not just the measurement.
  Run(R"({"tag":{"id":"tag id,="},"field":{"val":"va l,=\"ue","id":"name"}})", Json(srv_->Port()));
  const std::vector<std::string> vals = {"a\"quote", "back\\slash", "com,ma", "sp ace", "eq=ual", "line\nbreak",
                                         "end\\", "\\\"", "x\" ,y=1 z"};
  model::Records recs;
  for (size_t i = 0; i < vals.size(); ++i)
    recs.push_back({"odd\"id\\x, y=z", model::QUALITY_GOOD, vals[i], 1});
  // one point per batch: each batch has the same tag and second
  for (const auto& r : recs) {
    // Each value goes in its own batch and is read back with last() before the next is sent,
    // because all records share tag and time and would overwrite each other.
    eventbus::PublishCOVRecords(model::MakeRecords({r}));
    ASSERT_TRUE(Eventually([&] {
      // Parsing does not throw on bad JSON; a missing path throws on access, and the catch turns
      // that into "not yet".
      auto j = nlohmann::json::parse(srv_->Query("SELECT last(\"va l,=\\\"ue\") FROM \"m e,x\"", db_), nullptr, false);
      try {
        return j["results"][0]["series"][0]["values"][0][1].get<std::string>() == r.Val;
      } catch (...) {
        return false;
      }
    }, 5s)) << r.Val << "\n" << log_.Text() << srv_->Query("SELECT * FROM \"m e,x\"", db_);
  }
  auto tags = srv_->Query("SHOW TAG VALUES FROM \"m e,x\" WITH KEY = \"tag id,=\"", db_);
  // The tag value is stored exactly as sent.
  EXPECT_NE(tags.find(R"("odd\"id\\x, y=z")"), std::string::npos) << tags;
  EXPECT_FALSE(log_.Has("execute commit occur error"));
}

// Tag ids that cannot be tag values (a line break, a backslash at the end or
// before a separator) leave out their own records: the rest of every batch is
// stored, the storage stays online, and each id is warned about once.
TEST_F(Influx1Live, UnwritableTagIdsLeaveOutTheirRecordsOnly) {
  auto* s = Run(R"({"tag":{"id":"t"},"field":{"val":"v"}})", Json(srv_->Port()));
  const std::vector<std::string> bad = {"bad\nid", "end\\", "sp\\ ace", "co\\,mma"};
  // Three rounds show that each bad id is warned about once, not once per batch.
  for (int round = 0; round < 3; ++round) {
    model::Records recs;
    for (size_t i = 0; i < bad.size(); ++i) {
      // Each round sends eight records: d.t0 to d.t3 paired with the four bad ids, all with the
      // round number as value.
      recs.push_back({"d.t" + std::to_string(i), model::QUALITY_GOOD, std::to_string(round), 1});
      recs.push_back({bad[i], model::QUALITY_GOOD, std::to_string(round), 1});
    }
    eventbus::PublishCOVRecords(model::MakeRecords(recs));
    ASSERT_TRUE(Eventually(
        [&] {
          auto j = nlohmann::json::parse(srv_->Query("SELECT count(v) FROM \"m e,x\" GROUP BY t", db_), nullptr, false);
          try {
            const auto& series = j["results"][0]["series"];
            // Only the four good ids may form series; a series for a bad id would mean its record
            // was written.
            if (series.size() != bad.size()) return false;
            for (const auto& one : series)
              if (one["tags"]["t"].get<std::string>().rfind("d.t", 0) != 0) return false;
            // the last round's values (a point of the same tag and second replaces the one before)
            auto last = nlohmann::json::parse(srv_->Query("SELECT last(v) FROM \"m e,x\"", db_), nullptr, false);
            return last["results"][0]["series"][0]["values"][0][1].get<std::string>() == std::to_string(round);
          } catch (...) {
            return false;
          }
        },
        5s))
        << "round " << round << "\n"
        << log_.Text() << srv_->Query("SELECT * FROM \"m e,x\"", db_);
    EXPECT_TRUE(s->Online());
  }
  EXPECT_FALSE(log_.Has("execute commit occur error")) << log_.Text();
  // One WARNING per bad id across all three rounds.
  EXPECT_EQ(log_.Count("WARNING"), bad.size()) << log_.Text();
  EXPECT_EQ(log_.Count("tag \"bad\\nid\" is left out of the writes: a tag value that holds a line break"), 1u)
      << log_.Text();
  EXPECT_EQ(log_.Count("tag \"end\\\\\" is left out of the writes: a tag value that holds a backslash before a "
                       "separator or at its end"),
            1u)
      << log_.Text();
  // A single connect proves the left-out records never took the storage offline.
  EXPECT_EQ(log_.Count("influx1 connect success"), 1u);
}

TEST_F(Influx1Live, StoppedServerOfflineThenBack) {
  // A private server, so stopping it leaves the shared one running.
  testsupport::InfluxDB own;
  ASSERT_NE(own.Query("CREATE DATABASE " + db_), "");
  auto* s = Run(R"({"tag":{"id":"t"},"field":{"val":"v"}})", Json(own.Port()));
  // The server is stopped after the first connect, so only the write finds it gone.
  own.Stop();
  eventbus::PublishCOVRecords(model::MakeRecords(Recs(0, 1)));
  ASSERT_TRUE(log_.WaitFor("execute commit occur error: ", 5s)) << log_.Text();
  EXPECT_FALSE(s->Online());
  own.Start();
  // Since connect only builds the URL, the storage is online after the next watchdog pass whether
  // or not the server is ready. The write below checks that it really is.
  ASSERT_TRUE(Eventually([&] { return s->Online(); }, 7s));
  eventbus::PublishCOVRecords(model::MakeRecords(Recs(1, 2)));
  // Two rows are expected: the header and the point from Recs(1, 2).
  ASSERT_TRUE(Eventually([&] { return own.Rows(db_, "m e,x").size() == 2; }, 5s)) << log_.Text();
}

// Collect mode: batches published while the server stalls for 2 s all arrive
// after it resumes, in order.
TEST_F(Influx1Live, CollectBatchesWaitForAStalledServer) {
  testsupport::InfluxDB own;
  ASSERT_NE(own.Query("CREATE DATABASE " + db_), "");
  Run(R"({"tag":{"id":"t"},"field":{"val":"v"}})", Json(own.Port()), nullptr, infos::Collect);
  own.Pause();
  for (int i = 0; i < 5; ++i)
    eventbus::PublishCollectRecords(model::MakeRecords({{"d.t" + std::to_string(i), model::QUALITY_GOOD, "x", i}}));
  std::this_thread::sleep_for(2s);
  own.Resume();
  // Six rows, the header plus five points with distinct tags, mean no queued batch was lost.
  ASSERT_TRUE(Eventually([&] { return own.Rows(db_, "m e,x").size() == 6; }, 8s))
      << log_.Text() << own.Query("SELECT * FROM \"m e,x\"", db_);
  EXPECT_FALSE(log_.Has("execute commit occur error")) << log_.Text();
}

TEST_F(Influx1Live, BasicAuthentication) {
  testsupport::InfluxDB own(true);
  ASSERT_NE(own.Query("CREATE DATABASE " + db_), "") << own.Log();
  auto* s = Run(R"({"tag":{"id":"t"},"field":{"val":"v"}})",
                Json(own.Port(), R"(,"username":"gwadmin","password":")" + own.Password() + "\""));
  eventbus::PublishCOVRecords(model::MakeRecords(Recs(0, 2)));
  // Three rows are expected: the header and two points.
  ASSERT_TRUE(Eventually([&] { return own.Rows(db_, "m e,x").size() == 3; }, 5s)) << log_.Text();
  // a wrong password: the server's message, offline, and no password in the log
  auto* bad = Run(R"({"tag":{"id":"t"},"field":{"val":"v"}})",
                  Json(own.Port(), R"(,"username":"gwadmin","password":"wrong-pw-123")"));
  eventbus::PublishCOVRecords(model::MakeRecords(Recs(2, 3)));
  ASSERT_TRUE(log_.WaitFor("execute commit occur error: authorization failed", 5s)) << log_.Text();
  EXPECT_TRUE(Eventually([&] { return !bad->Online(); }, 2s));
  // The good storage on the same server stays online, since the status belongs to each instance.
  EXPECT_TRUE(s->Online());
  // Neither password appears in the log, because errors and the connection text go through Mask.
  EXPECT_FALSE(log_.Has("wrong-pw-123"));
  EXPECT_FALSE(log_.Has(own.Password()));
}

TEST_F(Influx1Live, SettingsFromTheRow) {
  Error e;
  // the port in quotes fails the start
  EXPECT_EQ(Run(R"({"field":{"val":"v"}})", R"({"ip":"127.0.0.1","port":"8086"})", &e), nullptr);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, "json: cannot unmarshal string into field port of type int");
  EXPECT_EQ(Run(R"({"field":{"val":"v"}})", "", &e), nullptr);
  EXPECT_EQ(*e, "unexpected end of JSON input");
  // A mapping that is not JSON fails the start even with valid settings.
  EXPECT_EQ(Run("not json", Json(1), &e), nullptr);
  ASSERT_TRUE(e);
  // no port: ":0"
  auto* s = Run(R"({"field":{"val":"v"}})", R"({"ip":"127.0.0.1","dbname":"x"})");
  EXPECT_EQ(s->Address(), "http://127.0.0.1:0");
}

}  // namespace
}  // namespace right::outputs::rdb::influx1Storage
