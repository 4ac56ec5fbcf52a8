// The storing engine with a storage kind of the test's own, the readers of
// the storage tables and the "RDB" output's start.
#include "right/outputs/rdb/rdb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "eventbus/eventbus.h"
#include "leftcache/leftcache.h"
#include "right/outputs/rdb/agent/agent.h"
#include "right/outputs/rdb/configs/configs.h"
#include "right/outputs/rdb/testlog.h"
#include "tests/support/loopback.h"
#include "tests/support/opendb.h"
#include "utils/mask.h"
#include "utils/runtime.h"
#include "utils/task.h"

namespace right::outputs::rdb {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::LogCapture;

// ---- readers ----------------------------------------------------------------

TEST(RdbConfigs, StorageRows) {
  testsupport::TempDir dir;
  LogCapture log;
  auto db =
      testsupport::OpenConfigDb(dir / "c.db",
                                {"INSERT INTO right_rdb(name,connection,SQL,pattern,param,connectionJson,used) VALUES "
                                 "('mysql','u:p@tcp(h)/d','INSERT $Id','timer','5',NULL,1),"
                                 "('postgreSQL',NULL,'x','Timer','',NULL,1),"      // unknown pattern: changed
                                 "('mysql','c',NULL,'clock','[8]',NULL,1),"        // NULL SQL: skipped
                                 "(NULL,'c','x','clock','[8]',NULL,1),"            // NULL name: skipped
                                 "('pelloq','c','ALL','collect',NULL,NULL,1),"     // NULL param: skipped
                                 "('mysql','c','x','clock','[8]','{\"a\":1}',0),"  // not used
                                 "('sqlServer','c','x','collect','','{\"queueSize\":3}',1)"});
  auto rows = configs::GetStorageConfig(*db);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Name, "mysql");
  EXPECT_EQ(rows[0].Pattern, infos::Timer);
  EXPECT_EQ(rows[0].Connection, "u:p@tcp(h)/d");
  EXPECT_EQ(rows[0].SQL, "INSERT $Id");
  EXPECT_EQ(rows[0].Parameter, "5");
  EXPECT_EQ(rows[1].Pattern, infos::Changed);
  EXPECT_EQ(rows[1].Connection, "");
  EXPECT_EQ(rows[2].Pattern, infos::Collect);
  EXPECT_EQ(rows[2].ConnectionJson, "{\"queueSize\":3}");
  EXPECT_TRUE(log.Has("WARNING rdb")) << log.Text();
  EXPECT_TRUE(log.Has("data storage has configure a unknown type Timer"));
  EXPECT_EQ(log.Count("read right_rdb occur error"), 3u) << log.Text();
}

TEST(RdbConfigs, FailingQueries) {
  testsupport::TempDir dir;
  LogCapture log;
  std::string err;
  ASSERT_TRUE(testsupport::BuildConfigDb(dir / "empty.db", {"CREATE TABLE Gw (id INTEGER)"}, &err)) << err;
  auto db = utils::sqldb::DB::OpenReadOnly(dir / "empty.db");
  EXPECT_TRUE(configs::GetStorageConfig(*db).empty());
  EXPECT_TRUE(log.Has("query right_rdb occur error")) << log.Text();
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(configs::GetStoragePoint(*db, "mysql").empty());
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("no such table"), std::string::npos);
}

TEST(RdbConfigs, Points) {
  testsupport::TempDir dir;
  auto db = testsupport::OpenConfigDb(
      dir / "c.db", {"INSERT INTO right_rdb_point VALUES ('d.b','mysql'),('d.a','mysql'),('d.c','postgreSQL')"});
  EXPECT_EQ(configs::GetStoragePoint(*db, "mysql"), (std::vector<std::string>{"d.b", "d.a"}));
  // The key is a value, never SQL.
  EXPECT_TRUE(configs::GetStoragePoint(*db, "x' OR '1'='1").empty());
  auto bad =
      testsupport::OpenConfigDb(dir / "n.db", {"INSERT INTO right_rdb_point VALUES ('d.a','mysql'),(NULL,'mysql')"});
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(configs::GetStoragePoint(*bad, "mysql").empty());  // one bad row: none at all
  EXPECT_FALSE(::testing::internal::GetCapturedStdout().empty());
}

// ---- timer and clock parameters ------------------------------------------------

TEST(RdbParams, TimerPeriod) {
  struct Case {
    std::string in;
    long long want;  // -1: does not read
  } cases[] = {{"5", 5},
               {"0", 1},
               {"", -1},
               {"abc", -1},
               {"-3", -1},
               {" 5", -1},
               {"9223372036", 9223372036LL},
               {"9223372037", -1},
               {"18446744073709551616", -1}};
  for (const auto& c : cases) {
    std::string why;
    auto p = ParseTimerPeriod(c.in, &why);
    if (c.want < 0) {
      EXPECT_FALSE(p) << c.in;
      EXPECT_NE(why.find("strconv.ParseUint: parsing \"" + c.in + "\""), std::string::npos) << why;
    } else {
      ASSERT_TRUE(p) << c.in;
      EXPECT_EQ(p->count(), c.want);
    }
  }
}

TEST(RdbParams, ClockHours) {
  LogCapture log;
  struct Case {
    std::string in;
    std::vector<int> want;
    std::string err;
  } cases[] = {
      {"[8,12]", {8, 12}, ""},
      {"[8, 12]", {8, 12}, ""},  // blanks around a number are trimmed
      {" [\"20\",\"8\"] ", {8, 20}, ""},
      {"[30,-1]", {-1, 30}, ""},
      {"[8,x]", {8}, ""},
      {"[]", {}, "data storage clock but not set time"},
      {"8,12", {}, "data storage clock but not set time"},
      {"[8", {}, "data storage clock but not set time"},
      {"[a]", {}, "data storage clock but not set validate time"},
  };
  for (const auto& c : cases) {
    std::vector<int> hours;
    Error e = ParseClockHours(c.in, hours);
    if (c.err.empty()) {
      EXPECT_FALSE(e) << c.in << " " << *e;
      EXPECT_EQ(hours, c.want) << c.in;
    } else {
      ASSERT_TRUE(e) << c.in;
      EXPECT_EQ(*e, c.err);
    }
  }
  EXPECT_TRUE(log.Has("WARNING rdb")) << log.Text();
  EXPECT_TRUE(log.Has("x is not a number"));
  EXPECT_TRUE(log.Has("a is not a number"));
  EXPECT_EQ(log.Count("ERROR rdb"), 3u);  // "not set time" is logged, "validate time" is not
}

TEST(RdbParams, NextClockRun) {
  auto at = [](int h, int m, int s = 0) {
    std::tm t{};
    t.tm_hour = h;
    t.tm_min = m;
    t.tm_sec = s;
    return t;
  };
  struct Case {
    std::vector<int> hours;
    std::tm now;
    std::chrono::seconds want;
  } cases[] = {
      {{8, 20}, at(9, 30), 10h + 30min},  // 20:00 today
      {{8, 20}, at(20, 0), 12h},          // 08:00 tomorrow
      {{8}, at(8, 10), 23h + 50min},      // 08:00 tomorrow
      {{30}, at(10, 0), 20h},             // 06:00 tomorrow, by the arithmetic
      {{8, 12}, at(7, 59, 59), 1s},
      {{-30}, at(10, 0), 8h},  // never in the past
  };
  for (const auto& c : cases) EXPECT_EQ(nextTimerDuration(c.hours, c.now), c.want);
}

// ---- the engine with a kind of the test's own ------------------------------------

CommitLock fake_lock;

class FakeStorage : public Storage {
 public:
  explicit FakeStorage(bool sql = true, std::string key = "fake") : Storage(std::move(key), Family{sql, &fake_lock}) {}
  ~FakeStorage() override { Stop(); }

  Error Start(std::stop_token ctx, std::shared_ptr<utils::sqldb::DB> db, const infos::StorageConfig& cfg) override {
    storageInfo_ = cfg;
    if (!start_error.empty()) return start_error;
    return buildCrontab(ctx, std::move(db));
  }

  std::vector<model::Records> Batches() {
    std::lock_guard lk(mu);
    return batches;
  }
  size_t Records() {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (const auto& b : batches) n += b.size();
    return n;
  }
  void SetOnline(bool on) { connStatus_ = on; }
  void SetWallClock(utils::WallNow now) { wallNow_ = std::move(now); }

  std::string start_error;
  bool connect_ok = true;
  std::chrono::milliseconds connect_time{0};  // how long the connect waits for its database
  std::atomic<int> connects{0};
  std::function<Error(const model::Records&)> on_commit;
  std::function<void()> on_check;
  std::atomic<int> checks{0};

 protected:
  bool Connect() override {
    ++connects;
    std::this_thread::sleep_for(connect_time);
    connStatus_ = connect_ok;
    return connect_ok;
  }
  void CheckConnection() override {
    ++checks;
    if (on_check) on_check();
  }
  Error commitRecords(const model::Records& b) override {
    {
      std::lock_guard lk(mu);
      batches.push_back(b);
    }
    return on_commit ? on_commit(b) : Error{};
  }
  std::string MaskedConnection() const override { return utils::MaskSecrets(storageInfo_.Connection); }

 private:
  std::mutex mu;
  std::vector<model::Records> batches;
};

model::Records Recs(std::initializer_list<std::string> ids, const std::string& val = "1") {
  model::Records out;
  for (const auto& id : ids) out.push_back({id, model::QUALITY_GOOD, val, 1700000000});
  return out;
}

class RdbEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    utils::SetFatalLogPath(dir_ / "fatal.log");
    db_ = testsupport::OpenConfigDb(
        dir_ / "c.db", {"INSERT INTO right_rdb_point VALUES ('d.a','fake'),('d.b','fake'),('d.c','fake')"});
  }
  infos::StorageConfig Row(infos::PatternType p, const std::string& param = "", const std::string& json = "") {
    infos::StorageConfig c;
    c.Name = "fake";
    c.Pattern = p;
    c.Parameter = param;
    c.Connection = "u:secret@tcp(127.0.0.1:1)/db";
    c.ConnectionJson = json;
    return c;
  }
  testsupport::TempDir dir_;
  std::shared_ptr<utils::sqldb::DB> db_;
  std::stop_source ctx_;
  LogCapture log_;
};

TEST_F(RdbEngine, CommonStartFailures) {
  FakeStorage s;
  EXPECT_EQ(*s.Start(ctx_.get_token(), nullptr, Row(infos::Changed)), "current db is nil");
  FakeStorage other(true, "nothing listed");
  EXPECT_EQ(*other.Start(ctx_.get_token(), db_, Row(infos::Changed)), "Storage point not found");
  FakeStorage clock;
  EXPECT_EQ(*clock.Start(ctx_.get_token(), db_, Row(infos::Clock, "[a]")),
            "data storage clock but not set validate time");
  EXPECT_TRUE(log_.Has("ERROR rdb"));
  EXPECT_TRUE(log_.Has("current db is nil"));
  EXPECT_TRUE(log_.Has("Storage point not found"));
}

TEST_F(RdbEngine, ChangedModeStoresListedRecordsInOrder) {
  FakeStorage s;
  ASSERT_FALSE(s.Start(ctx_.get_token(), db_, Row(infos::Changed)));
  EXPECT_TRUE(Eventually([&] { return s.Online(); }));  // a first connect that succeeds is online at once
  std::this_thread::sleep_for(50ms);
  eventbus::PublishCOVRecords(model::MakeRecords(Recs({"d.a", "x.y", "d.c"})));
  ASSERT_TRUE(Eventually([&] { return s.Batches().size() == 1; }));
  std::this_thread::sleep_for(20ms);
  eventbus::PublishCOVRecords(model::MakeRecords(Recs({"x.y"})));
  ASSERT_TRUE(log_.WaitFor("current has no records to store"));
  eventbus::PublishCOVRecords(model::MakeRecords(Recs({"d.b"})));
  ASSERT_TRUE(Eventually([&] { return s.Batches().size() == 2; }));
  auto b = s.Batches();
  ASSERT_EQ(b[0].size(), 2u);
  EXPECT_EQ(b[0][0].Id, "d.a");
  EXPECT_EQ(b[0][1].Id, "d.c");
  EXPECT_EQ(b[1][0].Id, "d.b");
  EXPECT_EQ(log_.Count("execute commit success"), 2u);
}

TEST_F(RdbEngine, OfflineDropsAndFailureLines) {
  FakeStorage sql;
  sql.connect_ok = false;
  ASSERT_FALSE(sql.Start(ctx_.get_token(), db_, Row(infos::Changed)));
  EXPECT_TRUE(log_.WaitFor("open remote database connection failed,DSN : u:***@tcp(127.0.0.1:1)/db")) << log_.Text();
  EXPECT_FALSE(log_.Has("secret"));
  std::this_thread::sleep_for(50ms);
  eventbus::PublishCOVRecords(model::MakeRecords(Recs({"d.a"})));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(sql.Batches().empty());  // not online: dropped
  sql.SetOnline(true);
  sql.on_commit = [](const model::Records&) -> Error { return "boom"; };
  eventbus::PublishCOVRecords(model::MakeRecords(Recs({"d.a"})));
  EXPECT_TRUE(log_.WaitFor("execute commit occur error boom")) << log_.Text();
  sql.Stop();

  FakeStorage other(false);
  other.on_commit = [](const model::Records&) -> Error { return "bang"; };
  ASSERT_FALSE(other.Start(ctx_.get_token(), db_, Row(infos::Changed)));
  std::this_thread::sleep_for(50ms);
  eventbus::PublishCOVRecords(model::MakeRecords(Recs({"zz"})));
  eventbus::PublishCOVRecords(model::MakeRecords(Recs({"d.a"})));
  EXPECT_TRUE(log_.WaitFor("execute commit occur error: bang")) << log_.Text();
  EXPECT_EQ(log_.Count("current has no records to store"), 0u);  // not for non-SQL kinds
}

// A write that stalls for 2 s holds up no bus delivery: every batch published
// meanwhile is stored, in order.
TEST_F(RdbEngine, BurstDuringStalledWriteIsStoredInOrder) {
  FakeStorage s;
  std::atomic<bool> first{true};
  s.on_commit = [&](const model::Records&) -> Error {
    if (first.exchange(false)) std::this_thread::sleep_for(2s);
    return {};
  };
  ASSERT_FALSE(s.Start(ctx_.get_token(), db_, Row(infos::Changed)));
  std::this_thread::sleep_for(50ms);
  for (int i = 0; i < 200; ++i) {
    eventbus::PublishCOVRecords(model::MakeRecords(Recs({"d.a"}, std::to_string(i))));
    std::this_thread::sleep_for(2ms);  // the bus gives no order between publishes
  }
  ASSERT_TRUE(Eventually([&] { return s.Batches().size() == 200; }, 20s)) << s.Batches().size();
  auto b = s.Batches();
  for (int i = 0; i < 200; ++i) EXPECT_EQ(b[i][0].Val, std::to_string(i));
  EXPECT_FALSE(log_.Has("dropped"));
}

TEST_F(RdbEngine, FullQueueDropsTheOldestBatch) {
  FakeStorage s;
  std::atomic<bool> first{true};
  s.on_commit = [&](const model::Records&) -> Error {
    if (first.exchange(false)) std::this_thread::sleep_for(1s);
    return {};
  };
  ASSERT_FALSE(s.Start(ctx_.get_token(), db_, Row(infos::Changed, "", R"({"queueSize":3})")));
  std::this_thread::sleep_for(50ms);
  eventbus::PublishCOVRecords(model::MakeRecords(Recs({"d.a"}, "0")));
  ASSERT_TRUE(Eventually([&] { return s.Batches().size() == 1; }));
  for (int i = 1; i <= 6; ++i) {
    eventbus::PublishCOVRecords(model::MakeRecords(Recs({"d.a", "d.b"}, std::to_string(i))));
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(Eventually([&] { return s.Batches().size() == 4; }));
  std::this_thread::sleep_for(100ms);
  auto b = s.Batches();
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(b[1][0].Val, "4");
  EXPECT_EQ(b[3][0].Val, "6");
  EXPECT_EQ(log_.Count("the oldest batch is dropped, 2 records lost"), 3u) << log_.Text();
}

// A fault in one write loses that batch only; the task goes on.
TEST_F(RdbEngine, FaultInOneWriteIsCaught) {
  FakeStorage s;
  std::atomic<int> n{0};
  s.on_commit = [&](const model::Records&) -> Error {
    if (++n == 1) throw std::runtime_error("driver fault");
    return {};
  };
  ASSERT_FALSE(s.Start(ctx_.get_token(), db_, Row(infos::Changed)));
  std::this_thread::sleep_for(50ms);
  eventbus::PublishCOVRecords(model::MakeRecords(Recs({"d.a"}, "1")));
  ASSERT_TRUE(Eventually([&] { return n == 1; }));
  std::this_thread::sleep_for(20ms);
  eventbus::PublishCOVRecords(model::MakeRecords(Recs({"d.a"}, "2")));
  ASSERT_TRUE(Eventually([&] { return n == 2; }));
  EXPECT_TRUE(log_.WaitFor("execute commit success"));
  std::ifstream in(dir_ / "fatal.log");
  std::string fatal((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(fatal.find("driver fault"), std::string::npos);
}

TEST_F(RdbEngine, CollectMode) {
  FakeStorage sql;
  ASSERT_FALSE(sql.Start(ctx_.get_token(), db_, Row(infos::Collect)));
  EXPECT_TRUE(log_.Has("fake storage does not store in collect mode")) << log_.Text();
  FakeStorage ts(false, "fake");
  ASSERT_FALSE(ts.Start(ctx_.get_token(), db_, Row(infos::Collect)));
  std::this_thread::sleep_for(50ms);
  eventbus::PublishCollectRecords(model::MakeRecords(Recs({"d.a", "d.b"})));
  eventbus::PublishCOVRecords(model::MakeRecords(Recs({"d.c"})));
  ASSERT_TRUE(Eventually([&] { return ts.Batches().size() == 1; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ts.Batches().size(), 1u);
  EXPECT_TRUE(sql.Batches().empty());
}

TEST_F(RdbEngine, TimerModeReadsTheCache) {
  leftcache::cache::InsertCache(Recs({"d.c", "d.a", "q.q"}, "7"));
  FakeStorage s;
  ASSERT_FALSE(s.Start(ctx_.get_token(), db_, Row(infos::Timer, "0")));  // 0: every second
  ASSERT_TRUE(Eventually([&] { return s.Batches().size() >= 2; }, 5s));
  auto b = s.Batches();
  ASSERT_EQ(b[0].size(), 2u);
  EXPECT_EQ(b[0][0].Id, "d.a");  // point-list order
  EXPECT_EQ(b[0][1].Id, "d.c");
  EXPECT_TRUE(log_.Has("execute commit success"));

  FakeStorage bad(true, "fake");
  ASSERT_FALSE(bad.Start(ctx_.get_token(), db_, Row(infos::Timer, "ten")));
  EXPECT_TRUE(log_.Has("timer parameter is error strconv.ParseUint: parsing \"ten\": invalid syntax"));
}

// Clock mode at 08:00 (UTC): after the run at 08:00 the wall clock is set.
// Set back to before 08:00 of the day before, it runs at that 08:00; set back
// by a moment, 08:00 does not run twice; set forward a year, the runs passed
// over make one late run at once (and 08:00 of the new day runs as well).
TEST_F(RdbEngine, ClockModeFollowsAWallClockThatWasSet) {
  const char* tz = std::getenv("TZ");
  const std::string oldTz = tz ? tz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  leftcache::cache::InsertCache(Recs({"d.a"}, "7"));
  using std::chrono::milliseconds;
  const int64_t eightMs = 1799136000000;  // 2027-01-05 08:00:00 UTC
  const int64_t day = 86400000;
  struct Case {
    const char* name;
    int64_t to;  // the wall clock set to this time, in ms since 1970
    size_t runs;  // runs in the 4.5 s after
  };
  const Case cases[] = {
      {"back to before 08:00 the day before", eightMs - day - 3000, 1},
      {"back by a moment", eightMs - 1500, 0},
      {"forward to before 08:00 a year on", eightMs + 365 * day - 3000, 2},
      {"forward to after 08:00 a year on", eightMs + 365 * day + 600000, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto offset = std::make_shared<std::atomic<int64_t>>(0);  // ms added to the system clock
    auto sysMs = [] {
      return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    *offset = eightMs - 800 - sysMs();
    auto reads = std::make_shared<std::atomic<int>>(0);  // readings of the wall clock
    FakeStorage s;
    s.SetWallClock([offset, reads] {
      ++*reads;
      return std::chrono::system_clock::now() + milliseconds(offset->load());
    });
    ASSERT_FALSE(s.Start(ctx_.get_token(), db_, Row(infos::Clock, "[8]")));
    ASSERT_TRUE(Eventually([&] { return s.Batches().size() >= 1; }, 5s));
    // The clock is set only once the run at 08:00 has taken its next time
    // (a reading after its batch came); set before, the timer would take
    // the new clock as the one it ran at.
    const int before = reads->load();
    ASSERT_TRUE(Eventually([&] { return reads->load() > before; }, 5s));
    // (3 s before 08:00: the clock is looked at at least once a second)
    *offset = c.to - sysMs();
    std::this_thread::sleep_for(4500ms);
    EXPECT_EQ(s.Batches().size(), 1 + c.runs);
    s.Stop();
  }
  if (tz) {
    setenv("TZ", oldTz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(RdbEngine, WatchdogAndContextEnd) {
  FakeStorage s;
  ASSERT_FALSE(s.Start(ctx_.get_token(), db_, Row(infos::Changed)));
  ASSERT_TRUE(Eventually([&] { return s.checks >= 1; }, 7s));
  ctx_.request_stop();
  std::this_thread::sleep_for(100ms);
  eventbus::PublishCOVRecords(model::MakeRecords(Recs({"d.a"})));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(s.Batches().empty());
}

// The commit lock of a family: two storages never write at once.
TEST_F(RdbEngine, CommitLockSerialisesAFamily) {
  std::atomic<int> inside{0}, most{0};
  auto commit = [&](const model::Records&) -> Error {
    int now = ++inside;
    most = std::max(most.load(), now);
    std::this_thread::sleep_for(20ms);
    --inside;
    return {};
  };
  FakeStorage a, b;
  a.on_commit = commit;
  b.on_commit = commit;
  ASSERT_FALSE(a.Start(ctx_.get_token(), db_, Row(infos::Changed)));
  ASSERT_FALSE(b.Start(ctx_.get_token(), db_, Row(infos::Changed)));
  std::this_thread::sleep_for(50ms);
  for (int i = 0; i < 10; ++i) {
    eventbus::PublishCOVRecords(model::MakeRecords(Recs({"d.a"})));
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(Eventually([&] { return a.Batches().size() == 10 && b.Batches().size() == 10; }));
  EXPECT_EQ(most.load(), 1);
}

// A write that stalls (a database that stopped answering) holds the family's
// commit lock no longer than its patience: the other storage of the family
// writes beside it, and then at its own pace.
TEST_F(RdbEngine, StalledWriteHoldsTheCommitLockOnlyForItsPatience) {
  std::atomic<bool> release{false};
  FakeStorage stalled, healthy;
  stalled.on_commit = [&](const model::Records&) -> Error {
    for (int i = 0; i < 1500 && !release; ++i) std::this_thread::sleep_for(10ms);
    return {};
  };
  ASSERT_FALSE(stalled.Start(ctx_.get_token(), db_, Row(infos::Changed)));
  std::this_thread::sleep_for(50ms);
  eventbus::PublishCOVRecords(model::MakeRecords(Recs({"d.a"}, "1")));
  ASSERT_TRUE(Eventually([&] { return stalled.Batches().size() == 1; }));
  ASSERT_FALSE(healthy.Start(ctx_.get_token(), db_, Row(infos::Changed)));
  std::this_thread::sleep_for(50ms);
  for (int i = 2; i <= 4; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    eventbus::PublishCOVRecords(model::MakeRecords(Recs({"d.a"}, std::to_string(i))));
    ASSERT_TRUE(Eventually([&] { return healthy.Batches().size() == static_cast<size_t>(i - 1); }, 15s));
    const auto took = std::chrono::steady_clock::now() - t0;
    // the first waits out the patience, the next find the lock free
    EXPECT_LT(took, i == 2 ? CommitLock::kPatience + 1s : 500ms) << i;
  }
  EXPECT_TRUE(log_.Has("fake storage writes beside a write of its kind that has held the commit lock")) << log_.Text();
  EXPECT_EQ(stalled.Batches().size(), 1u);  // its later batches wait in its own lane, in order
  release = true;
  ASSERT_TRUE(Eventually([&] { return stalled.Batches().size() == 4; }));
  auto b = stalled.Batches();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(b[i][0].Val, std::to_string(i + 1));
}

// A connection check that ran past its period (a connect that timed out) is
// not called again at once: the next one comes with the next period. The
// other storages go on meanwhile.
TEST_F(RdbEngine, OverrunCheckWaitsForTheNextPeriod) {
  using Clock = std::chrono::steady_clock;
  std::mutex mu;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> calls;
  FakeStorage dead, live;
  dead.connect_ok = false;
  dead.on_check = [&] {
    const auto from = Clock::now();
    std::this_thread::sleep_for(kWatchdogPeriod + 1s);
    std::lock_guard lk(mu);
    calls.emplace_back(from, Clock::now());
  };
  ASSERT_FALSE(dead.Start(ctx_.get_token(), db_, Row(infos::Changed)));
  ASSERT_FALSE(live.Start(ctx_.get_token(), db_, Row(infos::Changed)));
  ASSERT_TRUE(Eventually([&] { return dead.checks == 1; }, 7s));
  for (int i = 0; i < 3; ++i) {
    eventbus::PublishCOVRecords(model::MakeRecords(Recs({"d.a"}, std::to_string(i))));
    ASSERT_TRUE(Eventually([&] { return live.Batches().size() == static_cast<size_t>(i + 1); }, 1s)) << i;
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(Eventually([&] { return dead.checks == 2; }, 12s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(dead.checks.load(), 2);
  dead.Stop();  // waits for the running check
  std::lock_guard lk(mu);
  ASSERT_GE(calls.size(), 2u);
  // 5 s period, 6 s call: the second call starts at 15 s, 4 s after the first ended
  EXPECT_GT(calls[1].first - calls[0].second, 3s);
}

// Start waits for no database: the first connect (here 2 s to its failure)
// runs in the storage's lane after Start has returned, the same ERROR line
// comes when it fails, the timer runs that came meanwhile store nothing
// (offline), and the watchdog's first check comes a whole period after the
// failed connect, not at once.
TEST_F(RdbEngine, FirstConnectRunsAfterStartReturns) {
  using Clock = std::chrono::steady_clock;
  leftcache::cache::InsertCache(Recs({"d.a", "d.b"}, "5"));
  FakeStorage s;
  s.connect_ok = false;
  s.connect_time = 2s;
  std::atomic<Clock::rep> first_check{0};
  s.on_check = [&] {
    Clock::rep zero = 0;
    first_check.compare_exchange_strong(zero, Clock::now().time_since_epoch().count());
  };
  const auto t0 = Clock::now();
  ASSERT_FALSE(s.Start(ctx_.get_token(), db_, Row(infos::Timer, "0")));  // a run every second
  EXPECT_LT(Clock::now() - t0, 500ms);
  EXPECT_TRUE(s.Connecting());
  EXPECT_FALSE(log_.Has("open remote database connection failed"));
  ASSERT_TRUE(log_.WaitFor("open remote database connection failed,DSN : u:***@tcp(127.0.0.1:1)/db", 5s))
      << log_.Text();
  const auto failed = Clock::now();
  EXPECT_GE(failed - t0, 2s);
  EXPECT_TRUE(Eventually([&] { return !s.Connecting(); }, 1s));
  EXPECT_EQ(s.connects.load(), 1);
  ASSERT_TRUE(Eventually([&] { return first_check.load() != 0; }, kWatchdogPeriod + 3s));
  const auto checked = Clock::time_point(Clock::duration(first_check.load()));
  EXPECT_GE(checked - failed, kWatchdogPeriod - 500ms);
  EXPECT_TRUE(s.Batches().empty());  // offline throughout
  s.SetOnline(true);
  EXPECT_TRUE(Eventually([&] { return !s.Batches().empty(); }, 3s));
}

// A stop that comes before the first connect's turn skips it: no connect, no
// line, no watchdog. A stop during a connect waits for that connect alone
// (bounded by its time-out), and nothing runs in the lane afterwards.
TEST_F(RdbEngine, StopSkipsOrWaitsOutTheFirstConnect) {
  using Clock = std::chrono::steady_clock;
  {
    std::stop_source ended;
    ended.request_stop();
    FakeStorage s;
    s.connect_ok = false;
    ASSERT_FALSE(s.Start(ended.get_token(), db_, Row(infos::Changed)));
    EXPECT_TRUE(Eventually([&] { return !s.Connecting(); }, 2s));
    std::this_thread::sleep_for(kWatchdogPeriod + 1s);
    EXPECT_EQ(s.connects.load(), 0);
    EXPECT_EQ(s.checks.load(), 0);
    EXPECT_FALSE(log_.Has("open remote database connection failed")) << log_.Text();
  }
  {
    FakeStorage s;
    s.connect_ok = false;
    s.connect_time = 2s;
    ASSERT_FALSE(s.Start(ctx_.get_token(), db_, Row(infos::Changed)));
    ASSERT_TRUE(Eventually([&] { return s.connects == 1; }, 1s));
    std::this_thread::sleep_for(500ms);
    const auto t0 = Clock::now();
    s.Stop();
    const auto took = Clock::now() - t0;
    EXPECT_LT(took, 2s);
    EXPECT_GE(took, 1s);  // the connect that ran was waited for
    EXPECT_FALSE(s.Connecting());
    EXPECT_TRUE(log_.Has("open remote database connection failed"));  // the connect that ran reports
    std::this_thread::sleep_for(kWatchdogPeriod + 1s);
    EXPECT_EQ(s.checks.load(), 0);
    EXPECT_EQ(s.connects.load(), 1);
  }
}

// The four storing modes cost no thread of their own: the count of threads
// at rest is the same before the storages start and while they run.
TEST_F(RdbEngine, StoringModesAddNoThread) {
  leftcache::cache::InsertCache(Recs({"d.a", "d.b"}, "3"));
  const int core = [] {
    utils::Loop();
    (void)utils::Loop();
    return utils::RunningRuntime()->workers;
  }();
  auto settled = [&] { return testsupport::WaitFor([&] { return utils::WorkerThreads() <= core; }, 20s); };
  eventbus::PublishCOVRecords(model::MakeRecords(Recs({"d.a"})));
  eventbus::PublishCollectRecords(model::MakeRecords(Recs({"d.a"})));
  ASSERT_TRUE(settled());
  const size_t before = testsupport::ThreadCount();
  FakeStorage changed(false), collect(false), clock(false), timer(false);
  ASSERT_FALSE(changed.Start(ctx_.get_token(), db_, Row(infos::Changed)));
  ASSERT_FALSE(collect.Start(ctx_.get_token(), db_, Row(infos::Collect)));
  ASSERT_FALSE(clock.Start(ctx_.get_token(), db_, Row(infos::Clock, "[0,6,12,18]")));
  ASSERT_FALSE(timer.Start(ctx_.get_token(), db_, Row(infos::Timer, "1")));
  std::this_thread::sleep_for(50ms);
  eventbus::PublishCOVRecords(model::MakeRecords(Recs({"d.a"})));
  eventbus::PublishCollectRecords(model::MakeRecords(Recs({"d.b"})));
  ASSERT_TRUE(Eventually([&] {
    return changed.Batches().size() == 1 && collect.Batches().size() == 1 && timer.Batches().size() >= 1;
  }));
  ASSERT_TRUE(settled());
  const size_t during = testsupport::ThreadCount();
  std::printf("threads before the four storages: %zu, with them: %zu\n", before, during);
  EXPECT_EQ(during, before);
}

// ---- the output -------------------------------------------------------------------

TEST(RdbService, Start) {
  agent::Register();
  testsupport::TempDir dir;
  LogCapture log;
  std::stop_source ctx;
  {
    agent::RDBService svc;
    svc.SetConfigure(testsupport::OpenConfigDb(dir / "a.db", {}));
    EXPECT_EQ(*svc.Start(ctx.get_token()), "rdb no link is validate");
  }
  {
    agent::RDBService svc;
    svc.SetConfigure(testsupport::OpenConfigDb(
        dir / "b.db", {"INSERT INTO right_rdb(name,connection,SQL,pattern,param,used) VALUES "
                       "('nosuch','c','x','changed','',1),('mysql','c','no dollar','changed','',1)"}));
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(*svc.Start(ctx.get_token()), "rdb no instance is running");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("err: no such $ in SQL sentence\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("nosuch"), std::string::npos);
  }
  {
    Add("fake", [] { return std::make_unique<FakeStorage>(); });
    agent::RDBService svc;
    svc.SetConfigure(
        testsupport::OpenConfigDb(dir / "c.db", {"INSERT INTO right_rdb(name,connection,SQL,pattern,param,used) VALUES "
                                                 "('fake','c','x','changed','',1)",
                                                 "INSERT INTO right_rdb_point VALUES ('d.a','fake')"}));
    EXPECT_FALSE(svc.Start(ctx.get_token()));
  }
}

}  // namespace
}  // namespace right::outputs::rdb
