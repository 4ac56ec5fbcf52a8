#include "left/handlers/alarm/alarmStore.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <thread>

#include "tests/support/configdb.h"
#include "utils/datafile.h"
#include "utils/sqldb/sqldb.h"

namespace left::handlers::alarm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Run again by LocationFromTheCommandLine with a command line of its choice:
// prints where the store's file goes and ends before the tests.
const bool kWhere = [] {
  if (!std::getenv("GW_ALARM_STORE_WHERE")) return false;
  std::fputs(utils::DataFilePath("alarm.db").c_str(), stdout);
  std::fflush(stdout);
  ::_exit(0);
}();

model::AlarmHistory Alarm(int i, std::string content = "c") {
  return {"ev" + std::to_string(i), "AlarmTrigger",     "t" + std::to_string(i), "Good",
          std::to_string(i),        std::move(content), "2023-11-15 06:13:20",   1};
}

std::shared_ptr<utils::sqldb::DB> Open(const std::string& path) { return utils::sqldb::DB::OpenReadOnly(path); }

// `writable`: a connection that may roll back what a killed writer left.
int64_t Scalar(const std::string& path, const std::string& sql, bool writable = false) {
  auto db = writable ? utils::sqldb::DB::OpenReadWrite(path, nullptr) : Open(path);
  utils::sqldb::Rows r;
  std::string err;
  EXPECT_TRUE(db->Query(sql, r, &err)) << err;
  int64_t v = -1;
  if (r.Next()) r.Int(0, v, &err);
  return v;
}

std::vector<std::string> Events(const std::string& path) {
  auto db = Open(path);
  utils::sqldb::Rows r;
  std::string err;
  std::vector<std::string> out;
  EXPECT_TRUE(db->Query("SELECT event FROM AEHistory ORDER BY uid", r, &err)) << err;
  while (r.Next()) {
    std::string e;
    r.Text(0, e, &err);
    out.push_back(e);
  }
  return out;
}

// Stores `alarms` through a started store and stops it.
std::string Store(const std::string& path, const std::vector<model::AlarmHistory>& alarms) {
  alarmStoreManager s(path);
  std::stop_source ctx;
  testing::internal::CaptureStdout();
  s.Start(ctx.get_token());
  for (const auto& a : alarms) s.AlarmStore(a);
  s.Flush();
  s.Stop();
  return testing::internal::GetCapturedStdout();
}

// A new file: the table's columns in order, FULL auto-vacuum, every field in
// its column, an empty content as '' and not NULL.
TEST(AlarmStoreTest, NewFileColumnsAndRows) {
  testsupport::TempDir d;
  const std::string path = d / "alarm.db";
  std::string out = Store(path, {Alarm(1, ""), Alarm(2, "'); DROP TABLE AEHistory; --")});
  EXPECT_NE(out.find("event store success"), std::string::npos) << out;
  auto db = Open(path);
  utils::sqldb::Rows r;
  std::string err;
  ASSERT_TRUE(db->Query("PRAGMA table_info(AEHistory)", r, &err)) << err;
  std::vector<std::string> cols;
  while (r.Next()) {
    std::string name, type;
    int64_t notnull = 0, pk = 0;
    r.Text(1, name, &err), r.Text(2, type, &err), r.Int(3, notnull, &err), r.Int(5, pk, &err);
    cols.push_back(name + " " + type + (notnull ? " NOT NULL" : "") + (pk ? " PK" : ""));
  }
  EXPECT_EQ(cols,
            (std::vector<std::string>{"uid INTEGER NOT NULL PK", "event VARCHAR(64) NOT NULL", "content TEXT",
                                      "type VARCHAR(64) NOT NULL", "tag VARCHAR(64) NOT NULL", "value VARCHAR(64)",
                                      "status VARCHAR(64)", "timestamp VARCHAR(64) NOT NULL"}));
  EXPECT_EQ(Scalar(path, "PRAGMA auto_vacuum"), 1);
  ASSERT_TRUE(
      db->Query("SELECT uid,event,content,type,tag,value,status,timestamp FROM AEHistory ORDER BY uid", r, &err));
  ASSERT_TRUE(r.Next());
  std::vector<std::string> row;
  for (int i = 1; i < 8; ++i) {
    std::string v;
    EXPECT_TRUE(r.Text(i, v, &err)) << "column " << i << " " << err;  // NULL fails
    row.push_back(v);
  }
  EXPECT_EQ(row, (std::vector<std::string>{"ev1", "", "AlarmTrigger", "t1", "1", "Good", "2023-11-15 06:13:20"}));
  ASSERT_TRUE(r.Next());
  std::string content;
  r.Text(2, content, &err);
  EXPECT_EQ(content, "'); DROP TABLE AEHistory; --");
}

// The file keeps its rows over a restart and `uid` goes on.
TEST(AlarmStoreTest, UidContinuesAfterRestart) {
  testsupport::TempDir d;
  const std::string path = d / "alarm.db";
  Store(path, {Alarm(1), Alarm(2), Alarm(3)});
  {
    auto db = utils::sqldb::DB::OpenReadWrite(path, nullptr);
    ASSERT_TRUE(db->Exec("DELETE FROM AEHistory WHERE uid = 3"));
  }
  Store(path, {Alarm(4)});
  EXPECT_EQ(Events(path), (std::vector<std::string>{"ev1", "ev2", "ev4"}));
  EXPECT_EQ(Scalar(path, "SELECT uid FROM AEHistory WHERE event = 'ev4'"), 4);
}

// A text file named "alarm.db": the first alarm fails, the file is replaced
// by a new database, and that alarm is stored once more; later ones follow.
TEST(AlarmStoreTest, TextFileIsReplacedAndTheAlarmKept) {
  testsupport::TempDir d;
  const std::string path = d / "alarm.db";
  std::ofstream(path) << std::string(200, 'x') << "\n";
  std::ofstream(path + "-journal") << "stale";
  std::string out = Store(path, {Alarm(1), Alarm(2)});
  EXPECT_NE(out.find("file is not a database"), std::string::npos) << out;
  EXPECT_EQ(Events(path), (std::vector<std::string>{"ev1", "ev2"}));
  EXPECT_EQ(Scalar(path, "PRAGMA auto_vacuum"), 1);
  EXPECT_FALSE(fs::exists(path + "-journal"));
}

// Crash remains that SQLite itself copes with: an empty file (created, never
// written) and a file cut short after its header page are used as they are.
TEST(AlarmStoreTest, EmptyFileIsUsed) {
  testsupport::TempDir d;
  const std::string path = d / "alarm.db";
  std::ofstream(path).flush();
  Store(path, {Alarm(1)});
  EXPECT_EQ(Events(path), (std::vector<std::string>{"ev1"}));
}

// A process killed while it writes (no clean close, a journal may be left):
// the next start finds the rows committed before, a sound file, and goes on.
TEST(AlarmStoreTest, KilledWriterLeavesASoundFile) {
  testsupport::TempDir d;
  const std::string path = d / "alarm.db";
  Store(path, {Alarm(0)});
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto db = utils::sqldb::DB::OpenReadWrite(path, nullptr);
    for (int i = 1;; ++i) {
      db->Exec("BEGIN");
      for (int j = 0; j < 50; ++j)
        db->Exec("insert into AEHistory(event,type,tag,value,status,content,timestamp) values(?,?,?,?,?,?,?)",
                 {std::string("k"), std::string("AlarmTrigger"), std::string("t"), std::string("1"),
                  std::string("Good"), std::string(500, 'c'), std::string("2023")},
                 nullptr);
      db->Exec("COMMIT");
      if (i == 3) (void)!::write(ready[1], "x", 1);
    }
  }
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // (a read-only connection cannot roll back a journal left by the kill)
  const int64_t before = Scalar(path, "SELECT count(*) FROM AEHistory", true);
  EXPECT_GE(before, 151);
  EXPECT_EQ((before - 1) % 50, 0) << "only whole transactions";
  const int64_t maxUid = Scalar(path, "SELECT max(uid) FROM AEHistory", true);
  Store(path, {Alarm(9)});
  EXPECT_EQ(Scalar(path, "SELECT count(*) FROM AEHistory"), before + 1);
  EXPECT_GT(Scalar(path, "SELECT uid FROM AEHistory WHERE event = 'ev9'"), maxUid);
  EXPECT_EQ(utils::sqldb::QuickCheck(path), "ok");
}

// A file over 5 MiB: once the check has run, every alarm deletes the row
// with the smallest uid and the number of rows stays.
TEST(AlarmStoreTest, FullFileDropsTheOldestRow) {
  testsupport::TempDir d;
  const std::string path = d / "alarm.db";
  Store(path, {Alarm(1), Alarm(2)});
  {
    auto db = utils::sqldb::DB::OpenReadWrite(path, nullptr);
    db->Exec("CREATE TABLE pad(b BLOB)");
    db->Exec("INSERT INTO pad VALUES(zeroblob(6 * 1024 * 1024))");
  }
  ASSERT_GT(fs::file_size(path), 5u * 1024 * 1024);
  alarmStoreManager s(path);
  std::stop_source ctx;
  testing::internal::CaptureStdout();
  s.Start(ctx.get_token(), 50ms);
  s.AlarmStore(Alarm(3));  // before the first check: the table grows
  s.Flush();
  for (int i = 0; i < 100 && !s.LimitSpace(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(s.LimitSpace());
  s.AlarmStore(Alarm(4));
  s.AlarmStore(Alarm(5));
  s.Flush();
  s.Stop();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("History db file is oversize or disk free space is small"), std::string::npos) << out;
  EXPECT_EQ(Events(path), (std::vector<std::string>{"ev3", "ev4", "ev5"}));

  // The check run directly on a small file lowers the flag again.
  testsupport::TempDir d2;
  alarmStoreManager small(d2 / "alarm.db");
  small.Start(ctx.get_token());
  small.Check();
  EXPECT_FALSE(small.LimitSpace());
}

// Another connection that reads the file inside a transaction, holding its
// read lock (and so keeping any writer from committing) until Release.
class ReadTransaction {
 public:
  explicit ReadTransaction(const std::string& path) : db_(Open(path)) {
    std::string err;
    EXPECT_TRUE(db_->Exec("BEGIN", &err)) << err;
    utils::sqldb::Rows r;
    EXPECT_TRUE(db_->Query("SELECT count(*) FROM AEHistory", r, &err)) << err;
    EXPECT_TRUE(r.Next()) << r.Err();
  }
  ~ReadTransaction() { Release(); }
  void Release() {
    if (db_->IsClosed()) return;
    db_->Exec("COMMIT");
    db_->Close();
  }

 private:
  std::shared_ptr<utils::sqldb::DB> db_;
};

std::vector<std::string> EventNames(int from, int to) {
  std::vector<std::string> v;
  for (int i = from; i <= to; ++i) v.push_back("ev" + std::to_string(i));
  return v;
}

const alarmStoreManager::Limits kShortLocks{.busyTimeout = 200ms, .retryPause = 100ms};

// The clock of a store's rate-limited lines, moved on by the test; it counts
// how often it is read (once a failure that is logged or held).
struct TestClock {
  std::atomic<int64_t> ms{0};
  std::atomic<int> reads{0};
  std::function<std::chrono::steady_clock::time_point()> Fn() {
    return [this] {
      ++reads;
      return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms.load()));
    };
  }
  void Advance(std::chrono::milliseconds by) { ms += by.count(); }
  // True once read `n` times in all; false after 30 s.
  bool WaitReads(int n) {
    for (int i = 0; i < 3000 && reads < n; ++i) std::this_thread::sleep_for(10ms);
    return reads >= n;
  }
};

// A store on a test clock, started, its output captured.
struct ClockedStore {
  explicit ClockedStore(const std::string& path) : limits(OnClock(clock)), s(path, limits) {
    testing::internal::CaptureStdout();
    s.Start(ctx.get_token());
  }
  static alarmStoreManager::Limits OnClock(TestClock& c) {
    auto l = kShortLocks;
    l.clock = c.Fn();
    return l;
  }
  TestClock clock;
  alarmStoreManager::Limits limits;
  alarmStoreManager s;
  std::stop_source ctx;
};

// A started store, its output captured, whose file holds ev0 and is then
// held by a reader.
struct HeldStore {
  HeldStore(const std::string& path, alarmStoreManager::Limits limits) : s(path, limits) {
    testing::internal::CaptureStdout();
    s.Start(ctx.get_token());
    s.AlarmStore(Alarm(0));
    s.Flush();
    reader.emplace(path);
  }
  std::stop_source ctx;
  alarmStoreManager s;
  std::optional<ReadTransaction> reader;
};

// A reader holds the file for several busy time-outs while alarms arrive:
// once it lets go every alarm is on disk in order, as many logged as stored
// as there are rows, and the file is free for other readers at once (no
// transaction of the store left open).
TEST(AlarmStoreTest, LockedFileIsWrittenOnceFree) {
  testsupport::TempDir d;
  const std::string path = d / "alarm.db";
  HeldStore h(path, kShortLocks);
  for (int i = 1; i <= 100; ++i) {
    h.s.AlarmStore(Alarm(i));
    if (i % 25 == 0) std::this_thread::sleep_for(150ms);
  }
  std::this_thread::sleep_for(300ms);
  h.reader->Release();
  h.s.Flush();
  // another reader that does not wait for a lock
  auto other = Open(path);
  std::string err;
  utils::sqldb::Rows r;
  int64_t rows = -1;
  const bool read = other->Exec("PRAGMA busy_timeout = 0", &err) &&
                    other->Query("SELECT count(*) FROM AEHistory", r, &err) && r.Next() && r.Int(0, rows, &err);
  r.Close();
  other->Close();
  h.s.Stop();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(read) << err << r.Err();
  EXPECT_EQ(rows, 101);
  EXPECT_NE(out.find("database is locked"), std::string::npos) << out;
  size_t stored = 0;
  for (size_t p = out.find("event store success"); p != std::string::npos; p = out.find("event store success", p + 1))
    ++stored;
  EXPECT_EQ(stored, 101u);
  EXPECT_EQ(Events(path), EventNames(0, 100));
}

// A file that stays locked keeps at most `maxWaiting` alarms waiting: the
// oldest go, counted in ERROR lines, and the newest are written once free.
TEST(AlarmStoreTest, LockedFileKeepsTheNewestAlarms) {
  testsupport::TempDir d;
  const std::string path = d / "alarm.db";
  auto limits = kShortLocks;
  limits.maxWaiting = 50;
  HeldStore h(path, limits);
  for (int i = 1; i <= 300; ++i) h.s.AlarmStore(Alarm(i));
  // at least one attempt fails after the last alarm came
  std::this_thread::sleep_for(1s);
  h.reader->Release();
  h.s.Flush();
  h.s.Stop();
  const std::string out = testing::internal::GetCapturedStdout();
  std::vector<std::string> want{"ev0"};
  for (auto& e : EventNames(251, 300)) want.push_back(e);
  EXPECT_EQ(Events(path), want);
  const std::regex dropped("ERROR Alarm.*alarm history: (\\d+) oldest alarms dropped");
  int total = 0;
  for (std::sregex_iterator it(out.begin(), out.end(), dropped), end; it != end; ++it) total += std::stoi((*it)[1]);
  EXPECT_EQ(total, 250) << out;
}

size_t Count(const std::string& out, const std::string& what) {
  size_t n = 0;
  for (size_t p = out.find(what); p != std::string::npos; p = out.find(what, p + 1)) ++n;
  return n;
}

// A failed append's result code, primary or extended: faults of the file
// keep the rows for later, the rest drop the one alarm. The extended codes
// carry another primary code in their high byte (CONSTRAINT_NOTNULL holds
// BUSY there), so only the low byte may decide.
TEST(AlarmStoreTest, ResultCodesKeepOrDropTheRows) {
  const struct {
    int code;
    AppendFault want;
  } cases[] = {
      {SQLITE_BUSY, AppendFault::File},
      {SQLITE_BUSY_SNAPSHOT, AppendFault::File},
      {SQLITE_LOCKED, AppendFault::File},
      {SQLITE_LOCKED_SHAREDCACHE, AppendFault::File},
      {SQLITE_FULL, AppendFault::File},
      {SQLITE_IOERR, AppendFault::File},
      {SQLITE_IOERR_READ, AppendFault::File},
      {SQLITE_IOERR_WRITE, AppendFault::File},
      {SQLITE_IOERR_FSYNC, AppendFault::File},
      {SQLITE_IOERR_NOMEM, AppendFault::File},
      {SQLITE_READONLY, AppendFault::File},
      {SQLITE_READONLY_DBMOVED, AppendFault::File},
      {SQLITE_READONLY_ROLLBACK, AppendFault::File},
      {SQLITE_CANTOPEN, AppendFault::File},
      {SQLITE_CANTOPEN_ISDIR, AppendFault::File},
      {SQLITE_NOTADB, AppendFault::NotADatabase},
      {SQLITE_CONSTRAINT, AppendFault::Row},
      {SQLITE_CONSTRAINT_NOTNULL, AppendFault::Row},
      {SQLITE_CONSTRAINT_UNIQUE, AppendFault::Row},
      {SQLITE_CONSTRAINT_TRIGGER, AppendFault::Row},
      {SQLITE_CONSTRAINT_DATATYPE, AppendFault::Row},
      {SQLITE_MISMATCH, AppendFault::Row},
      {SQLITE_TOOBIG, AppendFault::Row},
      {SQLITE_ERROR, AppendFault::Row},
      {SQLITE_RANGE, AppendFault::Row},
      {SQLITE_CORRUPT, AppendFault::Row},
      {SQLITE_NOMEM, AppendFault::Row},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyAppendError(c.code), c.want) << "code " << c.code;
}

// The store's file made unwritable in several real ways while alarms
// arrive: SQLite's error is logged once, then once a period with the count
// of the lines left out; no alarm is dropped, and once the file is mended
// every alarm is on disk once, in order.
TEST(AlarmStoreTest, FileFaultsKeepTheRowsUntilMended) {
  using Mend = std::function<void()>;
  const struct {
    const char* name;
    const char* logged;  // SQLite's text for the fault
    // Breaks the file at `path`; returns what mends it.
    std::function<Mend(const std::string& path)> breakFile;
  } cases[] = {
      {"disk full", "database or disk is full",
       [](const std::string& path) -> Mend {
         // a connection of this process shares the store's cache, and with
         // it the page limit: the file cannot grow by one page
         auto db = utils::sqldb::DB::OpenReadWrite(path, nullptr);
         EXPECT_TRUE(db->Exec("PRAGMA max_page_count = 1"));
         return [db] {
           EXPECT_TRUE(db->Exec("PRAGMA max_page_count = 1000000"));
           db->Close();
         };
       }},
      {"I/O error", "disk I/O error",
       [](const std::string& path) -> Mend {
         // the rollback journal cannot be written where a directory stands
         fs::create_directory(path + "-journal");
         return [path] { fs::remove(path + "-journal"); };
       }},
      {"read-only", "attempt to write a readonly database",
       [](const std::string& path) -> Mend {
         // SQLite refuses to write a file that was renamed under it
         fs::rename(path, path + ".away");
         return [path] { fs::rename(path + ".away", path); };
       }},
      {"table locked", "database table is locked",
       [](const std::string& path) -> Mend {
         // another connection of the shared cache holds the write transaction
         auto db = utils::sqldb::DB::OpenReadWrite(path, nullptr);
         EXPECT_TRUE(db->Exec("BEGIN IMMEDIATE"));
         return [db] {
           EXPECT_TRUE(db->Exec("COMMIT"));
           db->Close();
         };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir d;
    const std::string path = d / "alarm.db";
    ClockedStore store(path);
    TestClock& clock = store.clock;
    const auto& limits = store.limits;
    alarmStoreManager& s = store.s;
    s.AlarmStore(Alarm(0));
    s.Flush();
    Mend mend = c.breakFile(path);
    // rows of most of a page each, so that the file must grow
    for (int i = 1; i <= 20; ++i) s.AlarmStore(Alarm(i, std::string(3000, 'x')));
    // several attempts, a pause after each: one line; a period later, one
    // more with the count of those left out
    EXPECT_TRUE(clock.WaitReads(4));
    clock.Advance(limits.logPeriod);
    EXPECT_TRUE(clock.WaitReads(clock.reads + 1));
    mend();
    s.Flush();
    s.Stop();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(c.logged), std::string::npos) << out;
    EXPECT_EQ(Count(out, "ERROR Alarm"), 2u) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("ERROR Alarm.*\\([1-9]\\d* more not logged\\)"))) << out;
    EXPECT_EQ(out.find("alarms dropped"), std::string::npos) << out;
    EXPECT_EQ(Count(out, "event store success"), 21u) << out;
    EXPECT_EQ(Events(path), EventNames(0, 20));
    EXPECT_EQ(utils::sqldb::QuickCheck(path), "ok");
  }
}

// Alarms that SQLite refuses on their own (a trigger's constraint, a
// datatype mismatch) are dropped one by one with their ERROR; the rest of
// their batch is written in order.
TEST(AlarmStoreTest, RowFaultDropsOnlyThatRow) {
  testsupport::TempDir d;
  const std::string path = d / "alarm.db";
  Store(path, {Alarm(0)});
  {
    auto db = utils::sqldb::DB::OpenReadWrite(path, nullptr);
    std::string err;
    ASSERT_TRUE(db->Exec("CREATE TABLE side(id INTEGER PRIMARY KEY)", &err)) << err;
    ASSERT_TRUE(
        db->Exec("CREATE TRIGGER refuse BEFORE INSERT ON AEHistory WHEN NEW.tag = 't3' "
                 "BEGIN SELECT RAISE(ABORT, 'alarm refused'); END",
                 &err))
        << err;
    ASSERT_TRUE(
        db->Exec("CREATE TRIGGER mismatch BEFORE INSERT ON AEHistory WHEN NEW.tag = 't7' "
                 "BEGIN INSERT INTO side(id) VALUES('x' || NEW.value); END",
                 &err))
        << err;
  }
  std::vector<model::AlarmHistory> alarms;
  for (int i = 1; i <= 10; ++i) alarms.push_back(Alarm(i));
  const std::string out = Store(path, alarms);
  EXPECT_EQ(Events(path), (std::vector<std::string>{"ev0", "ev1", "ev2", "ev4", "ev5", "ev6", "ev8", "ev9", "ev10"}));
  EXPECT_EQ(Count(out, "alarm refused"), 1u) << out;
  EXPECT_EQ(Count(out, "datatype mismatch"), 1u) << out;
  EXPECT_EQ(Count(out, "ERROR Alarm"), 2u) << out;
  EXPECT_EQ(Count(out, "event store success"), 8u) << out;
}

// A folder that is made some time after start: the alarms wait for the
// file, the open is tried again after each pause, and once it opens every
// alarm is on disk once, in order. The error is logged once, then at most
// once a period with the count of the lines left out.
TEST(AlarmStoreTest, FileThatOpensLaterGetsEveryAlarm) {
  testsupport::TempDir d;
  const std::string path = d / "later/alarm.db";
  ClockedStore store(path);
  TestClock& clock = store.clock;
  const auto& limits = store.limits;
  alarmStoreManager& s = store.s;
  for (int i = 1; i <= 5; ++i) s.AlarmStore(Alarm(i));
  ASSERT_TRUE(clock.WaitReads(4));  // the open at start and three more
  clock.Advance(limits.logPeriod);
  const int before = clock.reads;
  ASSERT_TRUE(clock.WaitReads(before + 1));
  for (int i = 6; i <= 10; ++i) s.AlarmStore(Alarm(i));
  fs::create_directory(d / "later");
  s.Flush();
  s.Stop();
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(fs::exists(path)) << out;
  EXPECT_EQ(Events(path), EventNames(1, 10));
  EXPECT_EQ(Count(out, "event store success"), 10u) << out;
  EXPECT_EQ(Count(out, "ERROR Alarm"), 2u) << out;
  EXPECT_EQ(Count(out, "unable to open database file"), 2u) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(unable to open database file \([1-9]\d* more not logged\))")))
      << out;
}

// A damaged file that is replaced while its folder is gone: the new file
// cannot be opened, so the alarms wait until it can.
TEST(AlarmStoreTest, ReplacedFileThatCannotOpenKeepsTheAlarms) {
  testsupport::TempDir d;
  fs::create_directory(d / "db");
  const std::string path = d / "db/alarm.db";
  std::ofstream(path) << std::string(200, 'x') << "\n";
  ClockedStore store(path);
  TestClock& clock = store.clock;
  alarmStoreManager& s = store.s;
  // the store keeps the damaged file open; its path leads nowhere now
  fs::rename(d / "db", d / "away");
  for (int i = 1; i <= 5; ++i) s.AlarmStore(Alarm(i));
  ASSERT_TRUE(clock.WaitReads(3));  // several opens failed
  fs::create_directory(d / "db");
  for (int i = 6; i <= 8; ++i) s.AlarmStore(Alarm(i));
  s.Flush();
  s.Stop();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("file is not a database"), std::string::npos) << out;
  EXPECT_EQ(Count(out, "unable to open database file"), 1u) << out;
  ASSERT_TRUE(fs::exists(path)) << out;
  EXPECT_EQ(Events(path), EventNames(1, 8));
  EXPECT_EQ(Count(out, "event store success"), 8u) << out;
  EXPECT_EQ(utils::sqldb::QuickCheck(path), "ok");
}

// A file that never opens: the alarms wait until the store stops, and then
// an ERROR counts them.
TEST(AlarmStoreTest, UnopenableFileKeepsTheAlarmsUntilStop) {
  testsupport::TempDir d;
  ClockedStore store(d / "no/such/dir/alarm.db");
  TestClock& clock = store.clock;
  alarmStoreManager& s = store.s;
  s.AlarmStore(Alarm(1));
  s.AlarmStore(Alarm(2));
  ASSERT_TRUE(clock.WaitReads(3));
  s.Stop();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(Count(out, "unable to open database file"), 1u) << out;
  EXPECT_NE(out.find("alarm history: 2 alarms not stored"), std::string::npos) << out;
  EXPECT_EQ(out.find("event store success"), std::string::npos) << out;
}

// The store's place: the working directory, or the directory of the first
// argument when it resolves to an executable file.
TEST(AlarmStoreTest, LocationFromTheCommandLine) {
  testsupport::TempDir d;
  fs::create_directories(d / "cfg");
  fs::create_directories(d / "bin");
  std::ofstream(d / "cfg/x.db") << "";
  std::ofstream(d / "bin/gwcfg") << "";
  fs::permissions(d / "cfg/x.db", fs::perms(0644));
  fs::permissions(d / "bin/gwcfg", fs::perms(0755));
  const std::string self = fs::read_symlink("/proc/self/exe");
  const struct {
    std::vector<std::string> args;
    std::string env;
    std::string want;
  } cases[] = {
      {{}, "", "alarm.db"},
      {{d / "cfg/x.db"}, "", "alarm.db"},
      {{self}, "", fs::path(self).parent_path().string() + "/alarm.db"},
      {{"gwcfg"}, "/nowhere:" + d / "bin", d / "bin/alarm.db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // a child whose command line is the case's: this test binary again,
      // asked only to print where the store would go
      ::dup2(out[1], 1);
      std::vector<std::string> argv{self};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      std::vector<char*> p;
      for (auto& a : argv) p.push_back(a.data());
      p.push_back(nullptr);
      ::setenv("GW_ALARM_STORE_WHERE", "1", 1);
      if (!c.env.empty()) ::setenv("PATH", c.env.c_str(), 1);
      ::execv(self.c_str(), p.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::string got;
    char buf[512];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace left::handlers::alarm
