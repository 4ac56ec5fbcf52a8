// The SQL storages: statement derivation, then against private MariaDB and
// PostgreSQL servers through the RDB output's engine; SQL Server through the
// ODBC layer (MariaDB's ODBC driver standing in), and live only when
// GW_TEST_MSSQL_SERVER names a server.
#include "right/outputs/rdb/baseStorage/baseStorage.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "eventbus/eventbus.h"
#include "leftcache/leftcache.h"
#include "right/outputs/rdb/mysqlStorage/mysqlStorage.h"
#include "right/outputs/rdb/postgreStorage/postgreStorage.h"
#include "right/outputs/rdb/sqlserverStorage/sqlserverStorage.h"
#include "right/outputs/rdb/testlog.h"
#include "tests/support/loopback.h"
#include "tests/support/mariadb.h"
#include "tests/support/opendb.h"
#include "tests/support/postgres.h"
#include "utils/lane.h"
#include "utils/runtime.h"
#include "utils/task.h"

namespace right::outputs::rdb::baseStorage {
namespace {

using namespace std::chrono_literals;

TEST(SqlDerivation, MySqlAndSqlServer) {
  struct Case {
    std::string tmpl, want;
    std::vector<uint8_t> kinds;
  } cases[] = {
      {"INSERT INTO t(c1,c2,c3) VALUES($Timestamp,$value,$ID)", "INSERT INTO t(c1,c2,c3) VALUES(?,?,?)", {3, 2, 0}},
      {"INSERT INTO t VALUES($Id,$Status,$Value,$Timestamp)", "INSERT INTO t VALUES(?,?,?,?)", {0, 1, 2, 3}},
      {"INSERT INTO t VALUES($STATUS,$timestamp,$iD,$VaLuE)", "INSERT INTO t VALUES(?,?,?,?)", {1, 3, 0, 2}},
      {"INSERT INTO t VALUES($Identity)", "INSERT INTO t VALUES(?entity)", {0}},  // a prefix match
      {"INSERT INTO t VALUES($Id,$Value", "INSERT INTO t VALUES(?,?", {0, 2}},    // "$Value" at the end
      {"INSERT INTO t VALUES($Id,$x,$Value,$Status)", "INSERT INTO t VALUES(?,$x,$Value,$Status)", {0, 0, 0, 0}},
      {"INSERT INTO t VALUES($Val)", "INSERT INTO t VALUES($Val)", {0}},  // shorter than any name
  };
  for (const char* drv : {"mysql", "mssql"}) {
    for (const auto& c : cases) {
      std::vector<uint8_t> kinds;
      std::string stmt;
      EXPECT_FALSE(ParserSQL(drv, c.tmpl, kinds, stmt)) << c.tmpl;
      EXPECT_EQ(stmt, c.want) << drv << " " << c.tmpl;
      EXPECT_EQ(kinds, c.kinds) << drv << " " << c.tmpl;
    }
    std::vector<uint8_t> kinds;
    std::string stmt;
    Error e = ParserSQL(drv, "INSERT INTO t VALUES(1)", kinds, stmt);
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, "no such $ in SQL sentence");
    EXPECT_EQ(stmt, "INSERT INTO t VALUES(1)");
  }
}

TEST(SqlDerivation, PostgreSQL) {
  struct Case {
    std::string tmpl, want;
    std::vector<uint8_t> kinds;
  } cases[] = {
      {"INSERT INTO t VALUES($Value,$Id,$Timestamp,$Status)", "INSERT INTO t VALUES($3,$1,$4,$2)", {0, 1, 2, 3}},
      {"INSERT INTO t VALUES($Id,$Status,$Value,$Timestamp)", "INSERT INTO t VALUES($1,$2,$3,$4)", {0, 1, 2, 3}},
      // letter case is exact: "$value" stays
      {"INSERT INTO t VALUES($Id,$Status,$value,$Timestamp)", "INSERT INTO t VALUES($1,$2,$value,$4)", {0, 1, 0, 3}},
      // fewer "$" than names: only the first n names are looked for
      {"INSERT INTO t VALUES($Timestamp,$Id)", "INSERT INTO t VALUES($Timestamp,$1)", {0, 0}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> kinds;
    std::string stmt;
    EXPECT_FALSE(ParserSQL("postgres", c.tmpl, kinds, stmt)) << c.tmpl;
    EXPECT_EQ(stmt, c.want) << c.tmpl;
    EXPECT_EQ(kinds, c.kinds) << c.tmpl;
  }
  std::vector<uint8_t> kinds;
  std::string stmt;
  EXPECT_TRUE(PostgreParserSQL("INSERT 1", kinds, stmt));
}

// ---- against real servers ------------------------------------------------------

using testing::Eventually;
using testing::LogCapture;

// What the tests need of a server, the same for both.
class Server {
 public:
  virtual ~Server() = default;
  virtual std::string Kind() const = 0;  // the storage kind key
  virtual std::string Connection(const std::string& db = "gwtest") const = 0;
  virtual std::string Password() const = 0;
  // The rows of the table, "id|status|value|ts" each, ordered as inserted.
  virtual std::vector<std::string> Rows(const std::string& table = "h") = 0;
  virtual bool Exec(const std::string& sql) = 0;
  virtual void Down() = 0;
  virtual void Up() = 0;
  virtual void Pause() = 0;
  virtual void Resume() = 0;
  // Holds a lock on the table for `secs` (on a thread of its own).
  virtual std::thread LockTable(const std::string& table, int secs) = 0;
  std::string Template(const std::string& table = "h") const {
    return "INSERT INTO " + table + "(st, ts, id, v) VALUES (" +
           (Kind() == "mysql" ? "$STATUS, $timestamp, $iD, $VaLuE" : "$Status, $Timestamp, $Id, $Value") + ")";
  }
};

std::vector<std::string> Lines(const std::string& out, size_t skip) {
  std::vector<std::string> rows;
  size_t pos = 0, n = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    std::string line = out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (n++ >= skip && !line.empty()) rows.push_back(line);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return rows;
}

class MariaServer : public Server {
 public:
  MariaServer() {
    for (const char* db : {"gwtest", "gwtest2"})
      db_.Exec(
          std::string("CREATE DATABASE IF NOT EXISTS ") + db + "; CREATE TABLE " + db +
          ".h (n INT AUTO_INCREMENT PRIMARY KEY, id VARCHAR(64) NOT NULL, st VARCHAR(16), v VARCHAR(64), ts BIGINT, "
          "UNIQUE KEY (id, v))");
  }
  std::string Kind() const override { return "mysql"; }
  std::string Connection(const std::string& db) const override {
    return db_.User() + ":" + db_.Password() + "@tcp(127.0.0.1:" + std::to_string(db_.Port()) + ")/" + db +
           "?charset=utf8mb4";
  }
  std::string Password() const override { return db_.Password(); }
  std::vector<std::string> Rows(const std::string& table) override {
    std::string out;
    std::string db = "gwtest", t = table;
    if (auto dot = table.find('.'); dot != std::string::npos) db = table.substr(0, dot), t = table.substr(dot + 1);
    db_.Exec("SELECT CONCAT_WS('|', id, st, v, ts) FROM " + db + "." + t + " ORDER BY n", &out);
    return Lines(out, 1);
  }
  bool Exec(const std::string& sql) override { return db_.Exec("USE gwtest; " + sql); }
  void Down() override { db_.Kill(); }
  void Up() override { db_.Start(); }
  void Pause() override { db_.Pause(); }
  void Resume() override { db_.Resume(); }
  std::thread LockTable(const std::string& table, int secs) override {
    return std::thread([this, table, secs] {
      db_.Exec("USE gwtest; LOCK TABLES " + table + " WRITE; SELECT SLEEP(" + std::to_string(secs) +
               "); UNLOCK TABLES");
    });
  }

 private:
  testsupport::MariaDB db_;
};

class PgServer : public Server {
 public:
  PgServer() {
    for (const char* db : {"gwtest"}) (void)db;
    pg_.Exec(
        "CREATE TABLE h (n SERIAL PRIMARY KEY, id TEXT NOT NULL, st TEXT, v TEXT, ts BIGINT, UNIQUE (id, v)); "
        "ALTER TABLE h OWNER TO " +
        pg_.User());
  }
  std::string Kind() const override { return "postgreSQL"; }
  std::string Connection(const std::string&) const override { return pg_.ConnInfo(); }
  std::string Password() const override { return pg_.Password(); }
  std::vector<std::string> Rows(const std::string& table) override {
    std::string out;
    pg_.Exec("SELECT concat_ws('|', id, st, v, ts) FROM " + table + " ORDER BY n", &out);
    return Lines(out, 0);
  }
  bool Exec(const std::string& sql) override { return pg_.Exec(sql); }
  std::vector<std::string> Query(const std::string& sql) {
    std::string out;
    pg_.Exec(sql, &out);
    return Lines(out, 0);
  }
  void Down() override { pg_.Stop(); }
  void Up() override { pg_.Start(); }
  void Pause() override { pg_.Pause(); }
  void Resume() override { pg_.Resume(); }
  std::thread LockTable(const std::string& table, int secs) override {
    return std::thread([this, table, secs] {
      pg_.Exec("BEGIN; LOCK TABLE " + table + "; SELECT pg_sleep(" + std::to_string(secs) + "); COMMIT;");
    });
  }

 private:
  testsupport::PostgreSQL pg_;
};

using testing::Recs;

class SqlStorageLive : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    utils::SetFatalLogPath(dir_ / "fatal.log");
    if (GetParam() == "mysql")
      srv_ = std::make_unique<MariaServer>();
    else
      srv_ = std::make_unique<PgServer>();
    std::string points = "INSERT INTO right_rdb_point VALUES ";
    for (int i = 0; i < 1000; ++i)
      points += std::string(i ? "," : "") + "('d.t" + std::to_string(i) + "','" + srv_->Kind() + "')";
    cfgdb_ = testsupport::OpenConfigDb(dir_ / "c.db", {points});
  }
  void TearDown() override {
    for (auto& s : storages_) s->Stop();
    storages_.clear();
    ctx_.request_stop();
  }
  infos::StorageConfig Row(infos::PatternType p, const std::string& json = "", const std::string& param = "") {
    infos::StorageConfig c;
    c.Name = srv_->Kind();
    c.Pattern = p;
    c.Connection = srv_->Connection();
    c.SQL = srv_->Template();
    c.Parameter = param;
    c.ConnectionJson = json;
    return c;
  }
  BaseStorage* Run(const infos::StorageConfig& row) {
    std::unique_ptr<BaseStorage> s;
    if (row.Name == "mysql")
      s = std::make_unique<mysqlStorage::MySQLManager>();
    else
      s = std::make_unique<postgreStorage::PostgreSQLManager>();
    Error e = s->Start(ctx_.get_token(), cfgdb_, row);
    EXPECT_FALSE(e) << *e;
    // Start returns before the first connect: the tests look at its outcome
    EXPECT_TRUE(Eventually([&] { return !s->Connecting(); }, 15s));
    storages_.push_back(std::move(s));
    std::this_thread::sleep_for(50ms);  // the bus subscription
    return storages_.back().get();
  }
  size_t Count(const std::string& table = "h") { return srv_->Rows(table).size(); }

  testsupport::TempDir dir_;
  LogCapture log_;
  std::unique_ptr<Server> srv_;
  std::shared_ptr<utils::sqldb::DB> cfgdb_;
  std::stop_source ctx_;
  std::vector<std::unique_ptr<BaseStorage>> storages_;
};

// Changed mode from the first second (online at the first open), the four
// names in mixed order and case, quality as text, the timestamp as a number.
TEST_P(SqlStorageLive, ChangedModeStoresAtOnce) {
  auto* s = Run(Row(infos::Changed));
  EXPECT_TRUE(s->Online());
  eventbus::PublishCOVRecords(model::MakeRecords(Recs(0, 2)));
  ASSERT_TRUE(Eventually([&] { return Count() == 2; }, 4s)) << log_.Text();
  auto rows = srv_->Rows();
  EXPECT_EQ(rows[0], "d.t0|Error|0|1700000000");
  EXPECT_EQ(rows[1], "d.t1|Good|1|1700000001");
  EXPECT_TRUE(log_.Has("execute commit success"));
  EXPECT_TRUE(log_.Has(GetParam() == "mysql" ? "mysql online" : "postgres online"));
}

TEST_P(SqlStorageLive, TimerAndCollectModes) {
  leftcache::cache::InsertCache(Recs(0, 3));
  Run(Row(infos::Timer, "", "1"));
  ASSERT_TRUE(Eventually([&] { return Count() >= 3; }, 5s)) << log_.Text();
  Run(Row(infos::Collect));
  EXPECT_TRUE(log_.Has(srv_->Kind() + " storage does not store in collect mode"));
}

// 100 records are one transaction; a failure at the 50th (a unique key
// violation) commits none of them and the next batch goes through on the same
// connection; on the bulk or pipeline path and one by one.
TEST_P(SqlStorageLive, BatchIsAllOrNothing) {
  for (bool bulk : {true, false}) {
    SCOPED_TRACE(bulk ? "bulk" : "one by one");
    ASSERT_TRUE(srv_->Exec("DELETE FROM h"));
    auto* s = Run(Row(infos::Changed, bulk ? R"({"bulk":true})" : R"({"bulk":false})"));
    EXPECT_EQ(s->Bulk(), bulk);
    eventbus::PublishCOVRecords(model::MakeRecords(Recs(0, 100)));
    ASSERT_TRUE(Eventually([&] { return Count() == 100; })) << log_.Text();
    auto bad = Recs(100, 200);
    bad[49] = bad[0];  // the 50th repeats the first: unique key
    eventbus::PublishCOVRecords(model::MakeRecords(bad));
    ASSERT_TRUE(log_.WaitFor("execute commit occur error")) << log_.Text();
    eventbus::PublishCOVRecords(model::MakeRecords(Recs(200, 210)));
    ASSERT_TRUE(Eventually([&] { return Count() == 110; })) << log_.Text();
    EXPECT_EQ(Count(), 110u);
    s->Stop();
  }
}

TEST_P(SqlStorageLive, StoppedServerGoesOfflineAndComesBack) {
  auto* s = Run(Row(infos::Changed, R"({"connectTimeout":2,"readTimeout":3,"writeTimeout":3})"));
  ASSERT_TRUE(s->Online());
  srv_->Down();
  ASSERT_TRUE(Eventually([&] { return !s->Online(); }, 15s));
  EXPECT_TRUE(log_.Has("offline:") || log_.Has("ERROR rdb")) << log_.Text();
  srv_->Up();
  ASSERT_TRUE(Eventually([&] { return s->Online(); }, 8s)) << log_.Text();
  eventbus::PublishCOVRecords(model::MakeRecords(Recs(0, 5)));
  ASSERT_TRUE(Eventually([&] { return Count() == 5; })) << log_.Text();
}

// A burst of batches while the table is locked for 2 s is stored in full and
// in order.
TEST_P(SqlStorageLive, BurstDuringStalledWrite) {
  Run(Row(infos::Changed));
  std::thread lock = srv_->LockTable("h", 2);
  std::this_thread::sleep_for(300ms);
  for (int i = 0; i < 100; ++i) {
    eventbus::PublishCOVRecords(model::MakeRecords(Recs(i, i + 1)));
    std::this_thread::sleep_for(5ms);
  }
  lock.join();
  ASSERT_TRUE(Eventually([&] { return Count() == 100; }, 20s)) << Count() << log_.Text();
  auto rows = srv_->Rows();
  for (int i = 0; i < 100; ++i) EXPECT_EQ(rows[i].substr(0, rows[i].find('|')), "d.t" + std::to_string(i));
}

// No password in any log line: the connection text at a failed start and the
// driver's errors.
TEST_P(SqlStorageLive, LogsHoldNoPassword) {
  auto row = Row(infos::Changed);
  const std::string good = row.Connection;
  // wrong database: the open fails with the driver's error
  row.Connection = GetParam() == "mysql" ? srv_->Connection("nosuchdb") : good + " dbname=nosuchdb";
  auto* s = Run(row);
  EXPECT_FALSE(s->Online());
  EXPECT_TRUE(log_.Has("open remote database connection failed,DSN : ")) << log_.Text();
  EXPECT_FALSE(log_.Has(srv_->Password())) << log_.Text();
  EXPECT_FALSE(log_.Has("Pw;1@x")) << log_.Text();
  EXPECT_FALSE(log_.Has("Pg;1@x")) << log_.Text();
  EXPECT_TRUE(log_.Has("***")) << log_.Text();
}

INSTANTIATE_TEST_SUITE_P(Servers, SqlStorageLive, ::testing::Values("mysql", "postgreSQL"));

// Two "mysql" rows write to two databases with the same point list; a paused
// server holds the shared commit lock no longer than its time-out and the
// other storages go on.
TEST(SqlStorageLiveMixed, TwoDatabasesAndAPausedServer) {
  testsupport::TempDir dir;
  utils::SetFatalLogPath(dir / "fatal.log");
  LogCapture log;
  MariaServer maria;
  PgServer pg;
  auto cfg = testsupport::OpenConfigDb(dir / "c.db", {"INSERT INTO right_rdb_point VALUES ('d.t1','mysql'),"
                                                      "('d.t2','mysql'),('d.t1','postgreSQL'),('d.t2','postgreSQL')"});
  std::stop_source ctx;
  auto row = [&](Server& srv, const std::string& db) {
    infos::StorageConfig c;
    c.Name = srv.Kind();
    c.Pattern = infos::Changed;
    c.Connection = srv.Connection(db);
    c.SQL = srv.Template();
    c.ConnectionJson = R"({"connectTimeout":2,"readTimeout":2,"writeTimeout":2})";
    return c;
  };
  mysqlStorage::MySQLManager m1, m2;
  postgreStorage::PostgreSQLManager p1;
  ASSERT_FALSE(m1.Start(ctx.get_token(), cfg, row(maria, "gwtest")));
  ASSERT_FALSE(m2.Start(ctx.get_token(), cfg, row(maria, "gwtest2")));
  ASSERT_FALSE(p1.Start(ctx.get_token(), cfg, row(pg, "")));
  // changes reach a storage once it is online
  ASSERT_TRUE(Eventually([&] { return m1.Online() && m2.Online() && p1.Online(); })) << log.Text();
  eventbus::PublishCOVRecords(model::MakeRecords(Recs(1, 3)));
  ASSERT_TRUE(Eventually([&] {
    return maria.Rows("gwtest.h").size() == 2 && maria.Rows("gwtest2.h").size() == 2 && pg.Rows("h").size() == 2;
  })) << log.Text();

  maria.Pause();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    auto recs = Recs(1, 3);
    for (auto& r : recs) r.Val = "later" + std::to_string(i);
    eventbus::PublishCOVRecords(model::MakeRecords(recs));
    std::this_thread::sleep_for(100ms);
  }
  // the PostgreSQL storage goes on while both MariaDB writes time out
  EXPECT_TRUE(Eventually([&] { return pg.Rows("h").size() >= 8; }, 20s)) << log.Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  maria.Resume();
  m1.Stop();
  m2.Stop();
  p1.Stop();
}

using testsupport::NeverAccepting;

// Two storages whose database never answers a connect, beside a healthy
// PostgreSQL storage writing every second and a stream of plain blocking jobs
// (one every 10 ms): each dead storage holds only its own lane while its
// reconnects time out (5 s each), so the healthy storage keeps its period
// (batches at most 1.5 s apart) and a plain job runs within 50 ms of being
// posted (99th percentile).
TEST(SqlStorageIsolation, DeadDatabasesHoldOnlyTheirOwnLanes) {
  testsupport::TempDir dir;
  utils::SetFatalLogPath(dir / "fatal.log");
  LogCapture log;
  PgServer pg;
  ASSERT_TRUE(pg.Exec("ALTER TABLE h DROP CONSTRAINT h_id_v_key; ALTER TABLE h ADD COLUMN at TIMESTAMPTZ DEFAULT now()"));
  NeverAccepting dead;
  ASSERT_TRUE(dead.Silent(300ms));
  auto cfg = testsupport::OpenConfigDb(dir / "c.db", {"INSERT INTO right_rdb_point VALUES ('d.t0','mysql'),"
                                                      "('d.t1','mysql'),('d.t0','postgreSQL'),('d.t1','postgreSQL')"});
  leftcache::cache::InsertCache(Recs(0, 2));
  std::stop_source ctx;
  auto row = [](const std::string& kind, infos::PatternType p, const std::string& conn, const std::string& sql) {
    infos::StorageConfig c;
    c.Name = kind;
    c.Pattern = p;
    c.Parameter = p == infos::Timer ? "1" : "";
    c.Connection = conn;
    c.SQL = sql;
    return c;
  };
  postgreStorage::PostgreSQLManager healthy;
  ASSERT_FALSE(healthy.Start(ctx.get_token(), cfg, row("postgreSQL", infos::Timer, pg.Connection(""), pg.Template())));
  ASSERT_TRUE(Eventually([&] { return healthy.Online(); })) << log.Text();
  const std::string dead_conn = "gw:pw@tcp(127.0.0.1:" + std::to_string(dead.Port()) + ")/gwtest";
  mysqlStorage::MySQLManager dead_timer, dead_changed;
  // each first connect waits out its time-out (5 s) in its own lane, after Start
  EXPECT_FALSE(dead_timer.Start(ctx.get_token(), cfg, row("mysql", infos::Timer, dead_conn, "INSERT INTO h VALUES ($Id)")));
  EXPECT_FALSE(
      dead_changed.Start(ctx.get_token(), cfg, row("mysql", infos::Changed, dead_conn, "INSERT INTO h VALUES ($Id)")));
  ASSERT_TRUE(Eventually([&] { return !dead_timer.Connecting() && !dead_changed.Connecting(); }, 15s));
  EXPECT_EQ(log.Count("open remote database connection failed,DSN : "), 2u) << log.Text();
  const size_t failed_at_start = log.Count("ERROR rdb");
  const auto window_from = std::chrono::system_clock::now();

  // 12 s of plain jobs while the dead storages retry
  using Clock = std::chrono::steady_clock;
  constexpr int kJobs = 1200;
  std::mutex mu;
  std::vector<double> waits;  // ms from post to run
  utils::Lane other("other", utils::Kind::Core);  // another component's jobs
  for (int i = 0; i < kJobs; ++i) {
    const auto posted = Clock::now();
    other.Post([&, posted] {
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - posted).count();
      std::lock_guard lk(mu);
      waits.push_back(ms);
    });
    if (i % 50 == 0) eventbus::PublishCOVRecords(model::MakeRecords(Recs(0, 2)));
    std::this_thread::sleep_for(10ms);
  }
  const auto window_to = std::chrono::system_clock::now();
  EXPECT_TRUE(testsupport::WaitFor(
      [&] {
        std::lock_guard lk(mu);
        return waits.size() == static_cast<size_t>(kJobs);
      },
      30s));
  {
    std::lock_guard lk(mu);
    std::vector<double> w = waits;
    w.resize(kJobs, 1e9);  // a job that never ran
    std::sort(w.begin(), w.end());
    std::printf("plain jobs: median %.1f ms, p99 %.1f ms, max %.1f ms after posting\n", w[kJobs / 2],
                w[kJobs * 99 / 100], w.back());
    EXPECT_LE(w[kJobs * 99 / 100], 50.0);
  }

  // the healthy storage's batches (one transaction time each) in the window
  const auto epoch = [](std::chrono::system_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
  };
  std::vector<double> at;
  for (const auto& l : pg.Query("SELECT DISTINCT extract(epoch FROM at) FROM h ORDER BY 1")) {
    const double t = std::stod(l);
    if (t >= epoch(window_from) - 1.5 && t <= epoch(window_to)) at.push_back(t);
  }
  ASSERT_GE(at.size(), 10u) << log.Text();
  double widest = 0;
  for (size_t i = 1; i < at.size(); ++i) widest = std::max(widest, at[i] - at[i - 1]);
  std::printf("healthy storage: %zu batches in the window, at most %.2f s apart\n", at.size(), widest);
  EXPECT_LE(widest, 1.5);
  EXPECT_GE(at.back(), epoch(window_to) - 1.5);

  // the dead storages kept retrying, each a failed connect
  EXPECT_GE(log.Count("ERROR rdb") - failed_at_start, 2u) << log.Text();
  EXPECT_FALSE(dead_timer.Online());
  EXPECT_FALSE(dead_changed.Online());
  healthy.Stop();
  dead_timer.Stop();
  dead_changed.Stop();
}

// Each kind's connection text to a closed port, the password holding the
// characters its form could take for a separator: the open fails, the text
// is logged, and no 3-character piece of the password shows up anywhere.
TEST(SqlStorageClosedPort, ConnectionTextsLoggedWithoutThePassword) {
  testsupport::TempDir dir;
  LogCapture log;
  auto cfg = testsupport::OpenConfigDb(dir / "c.db", {"INSERT INTO right_rdb_point VALUES ('d.t1','mysql'),"
                                                      "('d.t1','postgreSQL'),('d.t1','sqlServer')"});
  const std::string port = std::to_string(testsupport::FreeLoopbackPort());
  struct Case {
    std::string kind, connection, password, logged;
  };
  const Case cases[] = {
      {"postgreSQL", "host=127.0.0.1 port=" + port + " user=u password=ab;cd:ef@gh dbname=d connect_timeout=2",
       "ab;cd:ef@gh", "host=127.0.0.1 port=" + port + " user=u password=*** dbname=d connect_timeout=2"},
      {"postgreSQL", "host=127.0.0.1 port=" + port + " user=u password='Zq\\'Xk Wv\"Yj\\\\' dbname=d",
       "Zq'Xk Wv\"Yj\\", "user=u password=*** dbname=d"},
      {"postgreSQL", "postgresql://u:Zq%3BXk%2FWv%40Yj@127.0.0.1:" + port + "/d?connect_timeout=2", "Zq;Xk/Wv@Yj",
       "postgresql://u:***@127.0.0.1:" + port + "/d"},
      {"mysql", "u:Zq;Xk:Wv@Yj/Tp@tcp(127.0.0.1:" + port + ")/d", "Zq;Xk:Wv@Yj/Tp", "u:***@tcp(127.0.0.1:"},
      {"sqlServer", "server=127.0.0.1;port=" + port + ";user id=sa;password=\"Zq;Xk=Wv\"\"Yj\";database=plant",
       "Zq;Xk=Wv\"Yj", "user id=sa;password=***;database=plant"},
      // does not read (a part without "="): all after the user name hidden
      {"sqlServer", "server=127.0.0.1;port=" + port + ";user id=sa;password=S3cret;x;database=plant", "S3cret;x",
       "user id=sa;***"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connection);
    std::stop_source ctx;
    infos::StorageConfig row;
    row.Name = c.kind;
    row.Pattern = infos::Changed;
    row.Connection = c.connection;
    row.SQL = "INSERT INTO h VALUES ($Id,$Status,$Value,$Timestamp)";
    row.ConnectionJson = R"({"connectTimeout":2})";
    std::unique_ptr<BaseStorage> s;
    if (c.kind == "mysql")
      s = std::make_unique<mysqlStorage::MySQLManager>();
    else if (c.kind == "postgreSQL")
      s = std::make_unique<postgreStorage::PostgreSQLManager>();
    else
      s = std::make_unique<sqlserverStorage::MsSQLManager>();
    ASSERT_FALSE(s->Start(ctx.get_token(), cfg, row));
    ASSERT_TRUE(Eventually([&] { return !s->Connecting(); }));
    EXPECT_FALSE(s->Online());
    s->Stop();
    const std::string text = log.Text();
    EXPECT_NE(text.find("open remote database connection failed,DSN : "), std::string::npos) << text;
    EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    for (size_t i = 0; i + 3 <= c.password.size(); ++i)
      EXPECT_EQ(text.find(c.password.substr(i, 3)), std::string::npos) << c.password.substr(i, 3) << " in " << text;
    if (c.kind == "sqlServer") {
      EXPECT_EQ(s->Sequence(), (std::vector<uint8_t>{0, 1, 2, 3}));
    }
    log.Clear();
  }
}

// Against a real SQL Server only when GW_TEST_MSSQL_SERVER=host[:port] names
// one, with GW_TEST_MSSQL_USER (default "sa"), GW_TEST_MSSQL_PASSWORD and
// GW_TEST_MSSQL_DATABASE (where the test may make a table; default master).
TEST(SqlServerStorage, Live) {
  const char* server = std::getenv("GW_TEST_MSSQL_SERVER");
  if (!server || !*server) GTEST_SKIP() << "GW_TEST_MSSQL_SERVER names no SQL Server";
  auto env = [](const char* k, const char* d) {
    const char* v = std::getenv(k);
    return std::string(v && *v ? v : d);
  };
  std::string quoted_pw;
  for (char ch : env("GW_TEST_MSSQL_PASSWORD", "")) quoted_pw += ch == '"' ? std::string("\"\"") : std::string(1, ch);
  const std::string conn_text = "server=" + std::string(server) + ";user id=" + env("GW_TEST_MSSQL_USER", "sa") +
                                ";password=\"" + quoted_pw + "\";database=" + env("GW_TEST_MSSQL_DATABASE", "master");
  const char* conn = conn_text.c_str();
  std::string odbc, err;
  std::vector<std::string> ignored;
  ASSERT_TRUE(utils::sqlclient::MsSqlOdbcFromKeyValues(conn, odbc, ignored, &err)) << err;
  auto admin = utils::sqlclient::OpenOdbc(odbc, {}, &err);
  ASSERT_TRUE(admin) << err;
  admin->Exec("IF OBJECT_ID('gw_rdb_h') IS NOT NULL DROP TABLE gw_rdb_h", &err);
  ASSERT_TRUE(
      admin->Exec("CREATE TABLE gw_rdb_h (id VARCHAR(64) NOT NULL, st VARCHAR(16), v VARCHAR(64), ts BIGINT, "
                  "UNIQUE (id, v))",
                  &err))
      << err;
  testsupport::TempDir dir;
  LogCapture log;
  auto cfg = testsupport::OpenConfigDb(dir / "c.db", {"INSERT INTO right_rdb_point VALUES ('d.t1','sqlServer'),"
                                                      "('d.t2','sqlServer')"});
  std::stop_source ctx;
  infos::StorageConfig c;
  c.Name = "sqlServer";
  c.Pattern = infos::Changed;
  c.Connection = conn;
  c.SQL = "INSERT INTO gw_rdb_h (ts, id, v, st) VALUES ($timestamp, $ID, $Value, $status)";
  sqlserverStorage::MsSQLManager s;
  ASSERT_FALSE(s.Start(ctx.get_token(), cfg, c));
  ASSERT_TRUE(Eventually([&] { return s.Online(); })) << log.Text();
  std::this_thread::sleep_for(50ms);
  eventbus::PublishCOVRecords(model::MakeRecords(Recs(1, 3)));
  auto bad = Recs(1, 3);
  eventbus::PublishCOVRecords(model::MakeRecords(bad));  // repeats: unique key, none committed
  ASSERT_TRUE(log.WaitFor("execute commit occur error")) << log.Text();
  auto rows = admin->Query("SELECT COUNT(*) FROM gw_rdb_h", &err);
  ASSERT_TRUE(rows) << err;
  ASSERT_EQ(rows->Next(&err), 1);
  std::vector<utils::sqlclient::Cell> cells;
  ASSERT_TRUE(rows->Scan(cells, &err));
  EXPECT_EQ(std::get<int64_t>(cells[0]), 2);
  s.Stop();
}

}  // namespace
}  // namespace right::outputs::rdb::baseStorage
