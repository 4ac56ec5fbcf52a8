#include "utils/sqldb/sqldb.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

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

}  // namespace
}  // namespace utils::sqldb
