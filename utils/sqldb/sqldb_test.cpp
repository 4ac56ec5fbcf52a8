#include "utils/sqldb/sqldb.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "tests/support/configdb.h"

namespace utils::sqldb {
namespace {

TEST(SqlDbTest, MissingFileFailsEveryQueryAndCreatesNothing) {
  testsupport::TempDir d;
  auto db = DB::OpenReadOnly(d / "missing.db");
  Rows r;
  std::string err;
  EXPECT_FALSE(db->Query("SELECT config FROM Gw", r, &err));
  EXPECT_FALSE(err.empty());
  EXPECT_FALSE(std::filesystem::exists(d / "missing.db"));
}

TEST(SqlDbTest, ColumnsBoundParametersAndClose) {
  testsupport::TempDir d;
  ASSERT_TRUE(testsupport::BuildConfigDb(d / "c.db", {"CREATE TABLE t(a TEXT, b INTEGER, c TEXT);"
                                                      "INSERT INTO t VALUES('x''1', 1, 'true'), (NULL, 2, 'maybe');"}));
  auto db = DB::OpenReadOnly(d / "c.db");
  Rows r;
  std::string err;
  ASSERT_TRUE(db->Query("SELECT a, b, c FROM t WHERE a = ? OR b = ? ORDER BY b", {std::string("x'1"), int64_t(2)}, r, &err)) << err;
  ASSERT_TRUE(r.Next());
  std::string a;
  bool c = false;
  EXPECT_TRUE(r.Text(0, a, &err));
  EXPECT_EQ(a, "x'1");
  EXPECT_TRUE(r.Bool(1, c, &err));
  EXPECT_TRUE(c);
  EXPECT_TRUE(r.Bool(2, c, &err));
  ASSERT_TRUE(r.Next());
  EXPECT_FALSE(r.Text(0, a, &err));
  EXPECT_NE(err.find("converting NULL to string is unsupported"), std::string::npos);
  EXPECT_FALSE(r.Bool(1, c, &err));
  EXPECT_FALSE(r.Bool(2, c, &err));
  EXPECT_FALSE(r.Next());
  EXPECT_TRUE(db->TableExists("t"));
  EXPECT_FALSE(db->TableExists("t2"));
  db->Close();
  EXPECT_FALSE(db->Query("SELECT 1", r, &err));
}

// The library is held by open databases and open statements alike: rows
// outlive their database, and a database opened after every other one
// closed works again.
TEST(SqlDbTest, RowsOutliveTheirDatabaseAndReopeningWorks) {
  testsupport::TempDir d;
  ASSERT_TRUE(testsupport::BuildConfigDb(d / "c.db", {"CREATE TABLE t(a INTEGER); INSERT INTO t VALUES(1), (2);"}));
  for (int round = 0; round < 2; ++round) {
    Rows r;
    std::string err;
    {
      auto db = DB::OpenReadOnly(d / "c.db");
      ASSERT_TRUE(db->Query("SELECT a FROM t ORDER BY a", r, &err)) << err;
      db->Close();
    }
    int64_t v = 0;
    ASSERT_TRUE(r.Next()) << r.Err();
    EXPECT_TRUE(r.Int(0, v, &err));
    EXPECT_EQ(v, 1);
    ASSERT_TRUE(r.Next()) << r.Err();
    EXPECT_FALSE(r.Next());
    r.Close();
  }
  EXPECT_EQ(QuickCheck(d / "c.db"), "ok");
  EXPECT_NE(QuickCheck(d / "missing.db"), "ok");
}

// A written file: created with its settings, changing statements with bound
// parameters, and a name with URI characters taken as a plain file name.
TEST(SqlDbTest, ReadWriteCreatesTheFileWithItsSettings) {
  testsupport::TempDir d;
  const std::string path = d / "w.db?mode=ro&cache=private";
  std::string err;
  auto db = DB::OpenReadWrite(path, &err);
  ASSERT_TRUE(db) << err;
  ASSERT_TRUE(db->Exec("CREATE TABLE t(a TEXT, b INTEGER)", &err)) << err;
  int64_t changes = 0;
  ASSERT_TRUE(db->Exec("INSERT INTO t VALUES(?, ?), (?, ?)", {std::string("x'); DROP TABLE t; --"), int64_t(1),
                                                              nullptr, 2.5}, &err, &changes))
      << err;
  EXPECT_EQ(changes, 2);
  EXPECT_FALSE(db->Exec("INSERT INTO nowhere VALUES(1)", &err));
  EXPECT_NE(err.find("no such table"), std::string::npos) << err;
  Rows r;
  ASSERT_TRUE(db->Query("PRAGMA auto_vacuum", r, &err)) << err;
  ASSERT_TRUE(r.Next());
  int64_t v = -1;
  EXPECT_TRUE(r.Int(0, v, &err));
  EXPECT_EQ(v, 1);
  ASSERT_TRUE(db->Query("PRAGMA synchronous", r, &err)) << err;
  ASSERT_TRUE(r.Next());
  EXPECT_TRUE(r.Int(0, v, &err));
  EXPECT_EQ(v, 1);
  ASSERT_TRUE(db->Query("SELECT a FROM t ORDER BY b", r, &err)) << err;
  ASSERT_TRUE(r.Next());
  std::string a;
  EXPECT_TRUE(r.Text(0, a, &err));
  EXPECT_EQ(a, "x'); DROP TABLE t; --");
  r.Close();
  db->Close();
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_FALSE(DB::OpenReadWrite(d / "no/such/dir/w.db", &err));
  EXPECT_FALSE(err.empty());
}

// A text file opens, and its first statement names the fault.
TEST(SqlDbTest, ReadWriteOnATextFileFailsAtTheFirstStatement) {
  testsupport::TempDir d;
  {
    FILE* f = std::fopen((d / "t.db").c_str(), "w");
    std::fputs("this is not a database, only some text that is long enough to fill a header\n", f);
    std::fclose(f);
  }
  std::string err;
  auto db = DB::OpenReadWrite(d / "t.db", &err);
  ASSERT_TRUE(db) << err;
  EXPECT_FALSE(db->Exec("CREATE TABLE IF NOT EXISTS t(a)", &err));
  EXPECT_NE(err.find("is not a database"), std::string::npos) << err;
  EXPECT_EQ(db->ErrCode(), SQLITE_NOTADB);
}

// The result code of the last statement: SQLite's extended code of a
// failure, whether it failed to prepare or to run, and 0 again after one
// that succeeded.
TEST(SqlDbTest, ErrCodeOfTheLastStatement) {
  testsupport::TempDir d;
  std::string err;
  auto db = DB::OpenReadWrite(d / "e.db", &err);
  ASSERT_TRUE(db) << err;
  EXPECT_EQ(db->ErrCode(), 0);
  ASSERT_TRUE(db->Exec("CREATE TABLE t(a TEXT NOT NULL UNIQUE)", &err)) << err;
  EXPECT_FALSE(db->Exec("INSERT INTO nowhere VALUES(1)", &err));
  EXPECT_EQ(db->ErrCode(), SQLITE_ERROR);
  EXPECT_FALSE(db->Exec("INSERT INTO t VALUES(?)", {nullptr}, &err));
  EXPECT_EQ(db->ErrCode(), SQLITE_CONSTRAINT_NOTNULL) << err;
  ASSERT_TRUE(db->Exec("INSERT INTO t VALUES('x')", &err)) << err;
  EXPECT_EQ(db->ErrCode(), 0);
  EXPECT_FALSE(db->Exec("INSERT INTO t VALUES('x')", &err));
  EXPECT_EQ(db->ErrCode(), SQLITE_CONSTRAINT_UNIQUE) << err;
  Rows r;
  EXPECT_TRUE(db->Query("SELECT a FROM t", r, &err)) << err;
  EXPECT_EQ(db->ErrCode(), 0);
  r.Close();
  db->Close();
  EXPECT_FALSE(db->Exec("SELECT 1", &err));
  EXPECT_EQ(db->ErrCode(), SQLITE_MISUSE);
}

// Probe opens and reads the file at once; each way a file cannot be read
// fails it with SQLite's reason.
TEST(SqlDbTest, ProbeReadsTheFileNow) {
  testsupport::TempDir d;
  ASSERT_TRUE(testsupport::BuildConfigDb(d / "good.db", {"CREATE TABLE t(a)"}));
  {
    FILE* f = std::fopen((d / "text.db").c_str(), "w");
    std::fputs("this is not a database, only some text that is long enough to fill a header\n", f);
    std::fclose(f);
  }
  std::filesystem::create_directory(d / "folder.db");
  const struct {
    const char* file;
    bool ok;
    const char* why;
  } cases[] = {
      {"good.db", true, ""},
      {"text.db", false, "file is not a database"},
      {"folder.db", false, "disk I/O error"},
      {"missing.db", false, "unable to open database file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto db = DB::OpenReadOnly(d / c.file);
    std::string err;
    EXPECT_EQ(db->Probe(&err), c.ok) << err;
    EXPECT_NE(err.find(c.why), std::string::npos) << err;
  }
}

// Runs `body` in a child process with a private mount namespace and a fresh
// tmpfs at `dir`; the child's output is returned. Empty `ran` when mounts
// are not allowed here.
std::string InPrivateTmpfs(const std::string& dir, const std::function<std::string()>& body, bool& ran) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=16m") != 0) {
      ::_exit(77);
    }
    const std::string out = body();
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ran = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return out;
}

// A WAL-mode database on read-only storage, where no "-shm" can be made: it
// reads as it stands. One whose "-wal" beside it holds changes cannot be
// read without them, and fails.
TEST(SqlDbTest, ProbeReadsAWalFileOnReadOnlyStorage) {
  testsupport::TempDir d;
  const std::string dir = d.path();
  bool ran = false;
  const std::string out = InPrivateTmpfs(
      dir,
      [&] {
        std::string result, err;
        {
          auto w = DB::OpenReadWrite(dir + "/wal.db", &err);
          if (!w || !w->Exec("PRAGMA journal_mode=WAL", &err) || !w->Exec("CREATE TABLE t(a)", &err) ||
              !w->Exec("INSERT INTO t VALUES (42)", &err)) {
            return "build: " + err;
          }
        }
        {
          // Changes left in the log, copied with it while a writer is open.
          auto w = DB::OpenReadWrite(dir + "/live.db", &err);
          if (!w || !w->Exec("PRAGMA journal_mode=WAL", &err) || !w->Exec("PRAGMA wal_autocheckpoint=0", &err) ||
              !w->Exec("CREATE TABLE t(a)", &err) || !w->Exec("INSERT INTO t VALUES (7)", &err)) {
            return "build: " + err;
          }
          std::filesystem::copy_file(dir + "/live.db", dir + "/pending.db");
          std::filesystem::copy_file(dir + "/live.db-wal", dir + "/pending.db-wal");
        }
        if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) return std::string("remount");
        if (std::filesystem::exists(dir + "/wal.db-wal") || std::filesystem::exists(dir + "/wal.db-shm")) {
          return std::string("files beside wal.db");
        }
        {
          auto db = DB::OpenReadOnly(dir + "/wal.db");
          result += db->Probe(&err) ? "wal:probe ok;" : "wal:probe failed " + err + ";";
          Rows r;
          int64_t v = 0;
          if (db->Query("SELECT a FROM t", r, &err) && r.Next() && r.Int(0, v, &err)) {
            result += "wal:" + std::to_string(v) + ";";
          } else {
            result += "wal:query failed " + err + r.Err() + ";";
          }
        }
        {
          auto db = DB::OpenReadOnly(dir + "/pending.db");
          err.clear();
          result += db->Probe(&err) ? "pending:probe ok;" : "pending:probe failed;";
          result += err.empty() ? "pending:no reason;" : "";
        }
        return result;
      },
      ran);
  if (!ran && out.empty()) GTEST_SKIP() << "no private mounts here";
  ASSERT_TRUE(ran) << out;
  EXPECT_EQ(out, "wal:probe ok;wal:42;pending:probe failed;");
}

}  // namespace
}  // namespace utils::sqldb
