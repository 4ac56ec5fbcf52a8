// Rows per second through commitRecords, batches of 1000 records into a
// four-column table, for "mysql" (MariaDB) and "postgreSQL": the bulk path
// (array binding / pipeline mode) and the one-by-one path side by side; then
// two storages writing at once, with and without the shared commit lock; and
// the threads a storage costs with 10 and with 1000 points.
//
//   rdb_sql_bench [runs=7] [batches per run=20]
//
// Each figure is min / median / max over the runs. The private MariaDB and
// PostgreSQL servers are stopped however the run ends.
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "bench/rdbbench/rdbbench.h"
#include "right/outputs/rdb/mysqlStorage/mysqlStorage.h"
#include "right/outputs/rdb/postgreStorage/postgreStorage.h"
#include "tests/support/configdb.h"
#include "tests/support/mariadb.h"
#include "tests/support/postgres.h"
#include "utils/sqldb/sqldb.h"

namespace rdb = right::outputs::rdb;
using Clock = std::chrono::steady_clock;

namespace {

using namespace rdbbench;

// The number of threads, and their names after `names` when given.
size_t Threads(std::string* names = nullptr) {
  // Counts the entries of /proc/self/task, one per thread, skipping "." and "..".
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      ++n;
      if (names) {
        // Each thread's name is read from its comm file and appended, comma-separated.
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string comm;
        std::getline(in, comm);
        *names += (names->empty() ? "" : ", ") + comm;
      }
    }
    ::closedir(d);
  }
  return n;
}

// Runs `sql` on a private server; throws with the server's answer when it
// fails, so no figure stands for a table that was not made or emptied.
template <class Server>
void Exec(const Server& server, const std::string& what, const std::string& sql) {
  std::string out;
  // The server's output is carried in the Failure message.
  if (!server.Exec(sql, &out)) throw Failure(what + ": \"" + sql + "\" failed: " + out);
}

// One database kind under test: the storage connection string, the INSERT template with a TABLE
// placeholder, and a call that empties both tables.
struct Target {
  std::string kind;  // "mysql" / "postgreSQL"
  std::string connection;
  std::string tmpl;
  std::function<void()> truncate;
};

// Builds a MySQLManager for "mysql" and a PostgreSQLManager for any other kind, starts it, and
// blocks in WaitOnline until it is usable. A failed start throws.
std::unique_ptr<rdb::baseStorage::BaseStorage> Make(const Target& t, bool bulk, const std::string& table,
                                                    std::shared_ptr<utils::sqldb::DB> cfg, std::stop_token ctx) {
  std::unique_ptr<rdb::baseStorage::BaseStorage> s;
  if (t.kind == "mysql")
    s = std::make_unique<rdb::mysqlStorage::MySQLManager>();
  else
    s = std::make_unique<rdb::postgreStorage::PostgreSQLManager>();
  rdb::infos::StorageConfig c;
  c.Name = t.kind;
  c.Pattern = rdb::infos::Timer;
  c.Parameter = "86400";  // never fires during the run
  c.Connection = t.connection;
  std::string tmpl = t.tmpl;
  // Replaces the five-letter TABLE placeholder with the table name, e.g. h1.
  tmpl.replace(tmpl.find("TABLE"), 5, table);
  c.SQL = tmpl;
  // The bulk switch travels in the connection JSON. Whether the storage took it is read back later
  // through Bulk().
  c.ConnectionJson = bulk ? R"({"bulk":true})" : R"({"bulk":false})";
  if (auto e = s->Start(ctx, cfg, c)) throw Failure("start failed: " + *e);
  WaitOnline(*s, t.kind);
  return s;
}

double RunOnce(rdb::baseStorage::BaseStorage& s, int batches, const std::vector<model::Records>& data) {
  Checkpoint();
  const auto t0 = Clock::now();
  for (int b = 0; b < batches; ++b)
    if (auto e = s.commitRecords(data[static_cast<size_t>(b) % data.size()])) throw Failure("write failed: " + *e);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  // Rows per second: 20 batches of kBatch = 1000 rows in 0.5 s give 40000.
  return batches * kBatch / secs;
}

void Bench(int runs, int batches) {
  testsupport::TempDir dir;
  testsupport::MariaDB maria;
  testsupport::PostgreSQL pg;
  // Four columns that match the template's $Id, $Status, $Value and $Timestamp.
  const std::string cols = "(id VARCHAR(64) NOT NULL, st VARCHAR(16), v VARCHAR(64), ts BIGINT)";
  Checkpoint();
  // h1 serves the single-storage runs; h2 gives the second concurrent writer its own table.
  Exec(maria, "mysql", "CREATE TABLE gwtest.h1 " + cols + "; CREATE TABLE gwtest.h2 " + cols);
  Exec(pg, "postgreSQL",
       "CREATE TABLE h1 " + cols + "; CREATE TABLE h2 " + cols + "; ALTER TABLE h1 OWNER TO " + pg.User() +
           "; ALTER TABLE h2 OWNER TO " + pg.User());

  // 1000 point ids, each registered for both kinds, e.g. ('p0','mysql'),('p0','postgreSQL'). The
  // 1000-point thread count below also uses this configuration.
  std::string points = "INSERT INTO right_rdb_point VALUES ";
  for (int i = 0; i < 1000; ++i)
    points += std::string(i ? "," : "") + "('p" + std::to_string(i) + "','mysql'),('p" + std::to_string(i) +
              "','postgreSQL')";
  auto cfg = ConfigDb(dir / "c.db", points);

  std::vector<Target> targets = {
      {"mysql", maria.User() + ":" + maria.Password() + "@tcp(127.0.0.1:" + std::to_string(maria.Port()) + ")/gwtest",
       "INSERT INTO TABLE (id, st, v, ts) VALUES ($Id, $Status, $Value, $Timestamp)",
       [&] { Exec(maria, "mysql", "TRUNCATE gwtest.h1; TRUNCATE gwtest.h2"); }},
      {"postgreSQL", pg.ConnInfo(), "INSERT INTO TABLE (id, st, v, ts) VALUES ($Id, $Status, $Value, $Timestamp)",
       [&] { Exec(pg, "postgreSQL", "TRUNCATE h1; TRUNCATE h2"); }},
  };
  std::vector<model::Records> data;
  // Eight batches that RunOnce and the concurrent writers cycle through.
  for (int i = 0; i < 8; ++i) data.push_back(Batch(i, "plant", 17));

  std::stop_source ctx;
  std::printf("rows/s through commitRecords, batches of %d, %d runs of %d batches (min / median / max)\n", kBatch, runs,
              batches);
  for (const auto& t : targets) {
    for (bool bulk : {true, false}) {
      auto s = Make(t, bulk, "h1", cfg, ctx.get_token());
      // Bulk() tells whether the bulk path is really in use. A bulk request the storage did not
      // take is labelled "bulk (n/a)".
      const bool really = s->Bulk();
      std::vector<double> rates;
      // Two batches that stay out of the figures.
      RunOnce(*s, 2, data);  // warm-up
      for (int r = 0; r < runs; ++r) {
        // The tables are emptied before each run, so every run inserts into empty tables.
        t.truncate();
        // The per-record path gets a quarter of the batches, at least 2, e.g. 20 become 5. The
        // figures are rates per second, so they still compare.
        rates.push_back(RunOnce(*s, bulk ? batches : std::max(2, batches / 4), data));
      }
      auto f = Summary(rates);
      std::printf("%-10s %-12s %9.0f / %9.0f / %9.0f\n", t.kind.c_str(),
                  bulk ? (really ? (t.kind == "mysql" ? "bulk" : "pipeline") : "bulk (n/a)") : "per-record", f.min,
                  f.median, f.max);
      s->Stop();
    }
  }

  // The client alone, for comparison: one prepared statement, begin, the
  // batch in one call, commit.
  {
    // The same MariaDB reached directly through the client library, with no storage in between.
    utils::sqlclient::MySqlTarget mt;
    mt.port = maria.Port();
    mt.user = maria.User();
    mt.password = maria.Password();
    mt.database = "gwtest";
    std::string err;
    auto c = utils::sqlclient::OpenMySql(mt, {}, &err, true);
    auto st = c ? c->Prepare("INSERT INTO h1 (id, st, v, ts) VALUES (?,?,?,?)", &err) : nullptr;
    if (!st) throw Failure("client: " + err);
    // Four parameters per record, laid out row after row, so ExecBulk reads kBatch rows from
    // p.data(). The status is the fixed text "Good".
    std::vector<utils::sqlclient::Param> p;
    for (const auto& r : data[0]) {
      p.emplace_back(std::string_view(r.Id));
      p.emplace_back(std::string_view("Good"));
      p.emplace_back(std::string_view(r.Val));
      p.emplace_back(int64_t{r.Timestamp});
    }
    std::vector<double> rates, exec_share;
    for (int r = 0; r < runs; ++r) {
      Checkpoint();
      // targets[0] is the mysql kind, the one this client writes to.
      targets[0].truncate();
      double in_exec = 0;
      const auto t0 = Clock::now();
      for (int b = 0; b < batches; ++b) {
        if (!c->Begin(&err)) throw Failure("client: begin failed: " + err);
        const auto e0 = Clock::now();
        if (!st->ExecBulk(p.data(), kBatch, &err)) throw Failure("client: write failed: " + err);
        // Only the ExecBulk call is timed here. Begin and commit stay outside, which gives the
        // share of the run spent in the bulk execution.
        in_exec += std::chrono::duration<double>(Clock::now() - e0).count();
        if (!c->Commit(&err)) throw Failure("client: commit failed: " + err);
      }
      const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      rates.push_back(batches * kBatch / secs);
      exec_share.push_back(100.0 * in_exec / secs);
    }
    auto f = Summary(rates);
    auto x = Summary(exec_share);
    // The share printed is the median over the runs.
    std::printf("%-10s %-12s %9.0f / %9.0f / %9.0f  (the bulk execution %.0f%% of the time)\n", "mysql", "client only",
                f.min, f.median, f.max, x.median);
  }

  std::printf("\ntwo storages writing at once (bulk path), total rows/s (min / median / max)\n");
  for (const auto& t : targets) {
    // Each kind runs once with the shared commit lock and once without, for comparison.
    for (bool locked : {true, false}) {
      auto a = Make(t, true, "h1", cfg, ctx.get_token());
      auto b = Make(t, true, "h2", cfg, ctx.get_token());
      std::vector<double> rates;
      for (int r = 0; r < runs; ++r) {
        t.truncate();
        // The first failed write ends both writers (only the writer that
        // sets `failing` writes `failed`); the run then ends with it.
        std::string failed;
        std::atomic<bool> failing{false};
        const auto t0 = Clock::now();
        // Each writer stops after `batches`, at the stop signal, or when the other writer has
        // failed.
        auto work = [&](rdb::baseStorage::BaseStorage& s) {
          for (int i = 0; i < batches && !stop_signal.load() && !failing.load(); ++i) {
            const model::Records& batch = data[static_cast<size_t>(i) % data.size()];
            rdb::Error e;
            if (locked) {
              // Turn holds the shared lock for its scope, so only the commitRecords inside it is
              // serialized between the two writers.
              rdb::CommitLock::Turn turn(rdb::SqlCommitLock());
              e = s.commitRecords(batch);
            } else {
              e = s.commitRecords(batch);
            }
            if (e) {
              // exchange returns the old value, so only the first failing writer stores its error.
              // The other stops at its next loop check, and `failed` is read only after both
              // joins.
              if (!failing.exchange(true)) failed = *e;
              return;
            }
          }
        };
        std::thread ta([&] { work(*a); });
        std::thread tb([&] { work(*b); });
        ta.join();
        tb.join();
        if (failing.load()) throw Failure(t.kind + " write failed: " + failed);
        Checkpoint();
        // Both writers' rows over the wall time, e.g. 2 × 20 × 1000 rows in 1 s give 40000.
        rates.push_back(2.0 * batches * kBatch / std::chrono::duration<double>(Clock::now() - t0).count());
      }
      auto f = Summary(rates);
      std::printf("%-10s %-18s %9.0f / %9.0f / %9.0f\n", t.kind.c_str(), locked ? "shared lock" : "no lock (compare)",
                  f.min, f.median, f.max);
      a->Stop();
      b->Stop();
    }
  }

  // Threads per storage in changed mode, with 10 and with 1000 points.
  std::printf("\nthreads of the process: ");
  {
    std::string few = "INSERT INTO right_rdb_point VALUES ";
    for (int i = 0; i < 10; ++i) few += std::string(i ? "," : "") + "('p" + std::to_string(i) + "','mysql')";
    auto cfg_few = ConfigDb(dir / "few.db", few);
    // Starts a mysql storage in Changed mode writing to h1 against the given configuration, and
    // waits until it is online.
    auto changed = [&](std::shared_ptr<utils::sqldb::DB> db) {
      auto s = std::make_unique<rdb::mysqlStorage::MySQLManager>();
      rdb::infos::StorageConfig c;
      c.Name = "mysql";
      c.Pattern = rdb::infos::Changed;
      c.Connection = targets[0].connection;
      c.SQL = "INSERT INTO h1 (id, st, v, ts) VALUES ($Id, $Status, $Value, $Timestamp)";
      if (auto e = s->Start(ctx.get_token(), db, c)) throw Failure("start failed: " + *e);
      WaitOnline(*s, "mysql");
      return s;
    };
    // Gives new threads 500 ms to start before they are counted.
    auto settle = [] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      Checkpoint();
      return Threads();
    };
    // The counts are taken in turn, so each difference is what the storage just started added. s10
    // keeps running while s1000 is measured.
    const size_t base = settle();
    auto s10 = changed(cfg_few);
    const size_t with10 = settle();
    auto s1000 = changed(cfg);
    const size_t with1000 = settle();
    std::string names;
    // The thread names are collected once, after both storages are running.
    Threads(&names);
    std::printf("%zu before; +%zu for a changed-mode storage of 10 points; +%zu for one of 1000 points\n(%s)\n", base,
                with10 - base, with1000 - with10, names.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 0, batches = 0;
  // The default is 7 runs; bad arguments end with status 2.
  if (!RunsAndBatches(argc, argv, "rdb_sql_bench", 7, runs, batches)) return 2;
  // The storages' log is kept quiet, and shown when the run fails.
  auto* log = new std::ostringstream;
  // The storages' log lines go to the string stream instead of the terminal.
  rdb::SetLogOutput(log);
  // Bench runs inside Main, and Main's return value becomes the exit status.
  const int status = Main([&] { Bench(runs, batches); });
  if (status != 0 && !log->str().empty()) {
    std::vector<std::string> lines;
    std::istringstream in(log->str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::fprintf(stderr, "the storages' last log lines:\n");
    // Prints at most the last 20 lines, e.g. a 57-line log starts from index 37.
    for (size_t i = lines.size() > 20 ? lines.size() - 20 : 0; i < lines.size(); ++i)
      std::fprintf(stderr, "%s\n", lines[i].c_str());
  }
  return status;
}
