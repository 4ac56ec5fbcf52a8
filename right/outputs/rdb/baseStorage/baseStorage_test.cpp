// The SQL storages: statement derivation, then against private MariaDB and
// PostgreSQL servers through the RDB output's engine; SQL Server through the
// ODBC layer (MariaDB's ODBC driver standing in), and live only when
// GW_TEST_MSSQL_SERVER names a server.
#include "right/outputs/rdb/baseStorage/baseStorage.h"

#include <gtest/gtest.h>

#include "right/outputs/rdb/testlog.h"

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
      {"INSERT INTO t VALUES($Identity)", "INSERT INTO t VALUES(?entity)", {0}},   // a prefix match
      {"INSERT INTO t VALUES($Id,$Value", "INSERT INTO t VALUES(?,?", {0, 2}},       // "$Value" at the end
      {"INSERT INTO t VALUES($Id,$x,$Value,$Status)", "INSERT INTO t VALUES(?,$x,$Value,$Status)", {0, 0, 0, 0}},
      {"INSERT INTO t VALUES($Val)", "INSERT INTO t VALUES($Val)", {0}},            // shorter than any name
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

}  // namespace
}  // namespace right::outputs::rdb::baseStorage
