// The SQL clients: connection texts, then statements, transactions and
// time-outs against private MariaDB and PostgreSQL servers, and the ODBC layer
// through MariaDB's ODBC driver.
#include "utils/sqlclient/sqlclient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/mariadb.h"
#include "tests/support/postgres.h"

namespace utils::sqlclient {
namespace {

using namespace std::chrono_literals;

// Each case is a DSN, whether it parses, and the fields and parameter count expected. Passing
// cases show a password running up to the last "@", a missing port defaulting to 3306, brackets
// stripped from "[::1]", and a unix socket leaving host at its default. Failing cases: no
// "/dbname", an unclosed "tcp(", the unknown network "udp", port 99999, and a parameter without
// "=".
TEST(SqlClientText, MySqlDsn) {
  struct Case {
    std::string dsn;
    bool ok;
    std::string host, user, password, db, sock;
    int port;
    size_t params;
  };
  const Case cases[] = {
      {"root:pw@tcp(10.0.0.5:3307)/data", true, "10.0.0.5", "root", "pw", "data", "", 3307, 0},
      {"u:Pw;1@x:}y@tcp(127.0.0.1:3306)/gwtest?charset=utf8&parseTime=true", true, "127.0.0.1", "u", "Pw;1@x:}y",
       "gwtest", "", 3306, 2},
      {"u:p/q@tcp(h)/db", true, "h", "u", "p/q", "db", "", 3306, 0},
      {"u@tcp([::1]:4000)/db", true, "::1", "u", "", "db", "", 4000, 0},
      {"u:p@unix(/run/my.sock)/db", true, "127.0.0.1", "u", "p", "db", "/run/my.sock", 3306, 0},
      {"/db", true, "127.0.0.1", "", "", "db", "", 3306, 0},
      {"u:p@tcp(h:3306)", false, "", "", "", "", "", 0, 0},
      {"u:p@tcp(h:3306/db", false, "", "", "", "", "", 0, 0},
      {"u:p@udp(h:3306)/db", false, "", "", "", "", "", 0, 0},
      {"u:p@tcp(h:99999)/db", false, "", "", "", "", "", 0, 0},
      {"u:p@tcp(h:3306)/db?x", false, "", "", "", "", "", 0, 0},
  };
  for (const auto& c : cases) {
    // A fresh target and parameter list for each case, so fields from an earlier case cannot make
    // a later one pass.
    MySqlTarget t;
    std::vector<std::pair<std::string, std::string>> params;
    std::string err;
    // ASSERT stops the test on a wrong verdict; the field checks below would say nothing useful
    // after it.
    ASSERT_EQ(ParseMySqlDsn(c.dsn, t, params, &err), c.ok) << c.dsn << " " << err;
    if (!c.ok) {
      // Every rejected text must come with a reason.
      EXPECT_FALSE(err.empty());
      continue;
    }
    EXPECT_EQ(t.host, c.host) << c.dsn;
    EXPECT_EQ(t.port, c.port) << c.dsn;
    EXPECT_EQ(t.user, c.user) << c.dsn;
    EXPECT_EQ(t.password, c.password) << c.dsn;
    EXPECT_EQ(t.database, c.db) << c.dsn;
    EXPECT_EQ(t.unix_socket, c.sock) << c.dsn;
    EXPECT_EQ(params.size(), c.params) << c.dsn;
  }
}

// The output keys always come in the order Server, Port, UID, PWD, Database, whatever order the
// input uses. Cases show blanks trimmed, a quoted password keeping ";" with its "}" doubled, an
// unused "encrypt" counted as ignored, port 1433 by default, "host,port", "host:port", and a
// missing password becoming "PWD={}". Failing cases: no server, a port that is not a number, an
// unclosed quote, a pair without "=", and an empty text.
TEST(SqlClientText, MsSqlKeyValues) {
  struct Case {
    std::string text;
    bool ok;
    std::string odbc;
    size_t ignored;
  };
  // The driver comes from MsSqlOdbcDriver, so the expected strings hold whatever the environment
  // names.
  const std::string d = "Driver={" + MsSqlOdbcDriver() + "};";
  const std::string tail = "TDS_Version={7.4};Encryption={off};ClientCharset={UTF-8};";
  const Case cases[] = {
      {"server=db1;user id=sa;password=p;port=1444;database=plant", true,
       d + "Server={db1};Port={1444};UID={sa};PWD={p};Database={plant};" + tail, 0},
      {"Server = db1 ; User ID = sa ; Password = \"p;w}d\" ; encrypt=disable", true,
       d + "Server={db1};Port={1433};UID={sa};PWD={p;w}}d};" + tail, 1},
      {"data source=db1,1500;uid=sa;pwd='it''s'", true, d + "Server={db1};Port={1500};UID={sa};PWD={it's};" + tail, 0},
      {"server=db1:1600;user=sa", true, d + "Server={db1};Port={1600};UID={sa};PWD={};" + tail, 0},
      {"user id=sa;password=p", false, "", 0},
      {"server=db1;port=x", false, "", 0},
      {"server=db1;password=\"open", false, "", 0},
      {"server db1", false, "", 0},
      {"", false, "", 0},
  };
  for (const auto& c : cases) {
    std::string odbc, err;
    std::vector<std::string> ignored;
    ASSERT_EQ(MsSqlOdbcFromKeyValues(c.text, odbc, ignored, &err), c.ok) << c.text << " " << err;
    if (!c.ok) continue;
    EXPECT_EQ(odbc, c.odbc) << c.text;
    EXPECT_EQ(ignored.size(), c.ignored) << c.text;
  }
}

// One shape of test for every back end: a four-column table, rows through a
// prepared statement in a transaction, on the bulk and the one-by-one path.
void CheckStatements(Conn& c, const std::string& insert, const std::function<int()>& count) {
  std::string err;
  auto st = c.Prepare(insert, &err);
  ASSERT_TRUE(st) << err;
  // ExecBulk reads `rows` times ParamCount() values, so the flat rows built below must have
  // exactly four per row.
  ASSERT_EQ(st->ParamCount(), 4u);
  std::vector<std::string> ids, vals;
  // ids and vals own the texts that the Param views point into, so they live for the whole
  // function and outlive every Exec; i = 1 gives "dev.t1" and "1.500000".
  for (int i = 0; i < 100; ++i) {
    ids.push_back("dev.t" + std::to_string(i));
    vals.push_back(std::to_string(i * 1.5));
  }
  // Builds 100 rows of four values laid out row after row; bad_at -1 leaves every row valid, and
  // bad_at 49 puts NULL into the NOT NULL column v of the 50th row.
  auto rows = [&](int bad_at) {
    std::vector<Param> p;
    for (int i = 0; i < 100; ++i) {
      p.emplace_back(std::string_view(ids[i]));
      p.emplace_back(std::string_view("Good"));
      if (i == bad_at)
        p.emplace_back(nullptr);  // NOT NULL column
      else
        p.emplace_back(std::string_view(vals[i]));
      p.emplace_back(int64_t{1700000000} + i);
    }
    return p;
  };
  // all rows, one commit
  ASSERT_TRUE(c.Begin(&err)) << err;
  auto good = rows(-1);
  ASSERT_TRUE(st->ExecBulk(good.data(), 100, &err)) << err;
  ASSERT_TRUE(c.Commit(&err)) << err;
  EXPECT_EQ(count(), 100);
  // a failure at row 50: nothing of the batch, and the connection goes on
  ASSERT_TRUE(c.Begin(&err)) << err;
  auto bad = rows(49);
  // Rows before the failing one may already be written inside the transaction; the Rollback has to
  // remove them, which the count of 100 checks.
  EXPECT_FALSE(st->ExecBulk(bad.data(), 100, &err));
  EXPECT_FALSE(err.empty());
  ASSERT_TRUE(c.Rollback(&err)) << err;
  EXPECT_EQ(count(), 100);
  ASSERT_TRUE(c.Begin(&err)) << err;
  // n = 4 runs only the first row of `good` again; the table has no unique key, so the duplicate
  // id is accepted and the count becomes 101.
  ASSERT_TRUE(st->Exec(good.data(), 4, &err)) << err;
  ASSERT_TRUE(c.Commit(&err)) << err;
  EXPECT_EQ(count(), 101);
  // A failing row does not break the connection; only time-outs and broken links make Usable
  // false.
  EXPECT_TRUE(c.Usable());
}

// An empty output means the helper's query failed; -1 makes the count check fail instead of
// std::stoi throwing.
int CountOf(const std::string& out) { return out.empty() ? -1 : std::stoi(out); }

class SqlClientMariaDb : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(
        db_.Exec("CREATE TABLE gwtest.h (id VARCHAR(64) NOT NULL, st VARCHAR(16), v VARCHAR(64) NOT NULL, "
                 "ts BIGINT)"));
    target_.port = db_.Port();
    target_.user = db_.User();
    target_.password = db_.Password();
    target_.database = "gwtest";
  }
  // The first line of the output is the column header and the count comes after it; with no
  // newline, npos + 1 is 0 and the whole output is read.
  int Count() {
    std::string out;
    db_.Exec("SELECT COUNT(*) FROM gwtest.h", &out);
    auto nl = out.find('\n');
    return CountOf(out.substr(nl + 1));
  }
  testsupport::MariaDB db_;
  MySqlTarget target_;
};

TEST_F(SqlClientMariaDb, StatementsBulkAndOneByOne) {
  // Each pass truncates the table so counts start at zero; CanBulk must equal `bulk`, so the bulk
  // pass needs a server that offers array binding.
  for (bool bulk : {true, false}) {
    SCOPED_TRACE(bulk ? "bulk" : "one by one");
    ASSERT_TRUE(db_.Exec("TRUNCATE gwtest.h"));
    std::string err;
    auto c = OpenMySql(target_, Timeouts{}, &err, bulk);
    ASSERT_TRUE(c) << err;
    auto st = c->Prepare("INSERT INTO h VALUES (?,?,?,?)", &err);
    ASSERT_TRUE(st) << err;
    EXPECT_EQ(st->CanBulk(), bulk);
    // Released before CheckStatements prepares its own statement on the same connection.
    st.reset();
    CheckStatements(*c, "INSERT INTO h VALUES (?,?,?,?)", [&] { return Count(); });
  }
}

// With 2 s time-outs, a Ping to the paused server must wait at least 1 s and end within 15 s, and
// it must leave the connection unusable; Resume lets the fixture shut the server down.
TEST_F(SqlClientMariaDb, PausedServerTimesOutAndConnectionIsBroken) {
  Timeouts t;
  t.connect = 2s;
  t.read = 2s;
  t.write = 2s;
  std::string err;
  auto c = OpenMySql(target_, t, &err);
  ASSERT_TRUE(c) << err;
  db_.Pause();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(c->Ping(&err));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s) << err;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_FALSE(c->Usable());
  db_.Resume();
}

TEST(SqlClientMariaDbOpen, WrongPasswordAndClosedPort) {
  testsupport::MariaDB db;
  MySqlTarget t;
  t.port = db.Port();
  t.user = db.User();
  t.password = "wrong";
  std::string err;
  // The server's refusal must come through in `err`.
  EXPECT_FALSE(OpenMySql(t, Timeouts{}, &err));
  EXPECT_NE(err.find("Access denied"), std::string::npos) << err;
  // A loopback port nobody listens on must also fail, within the default connect time-out.
  t.port = testsupport::FreeLoopbackPort();
  EXPECT_FALSE(OpenMySql(t, Timeouts{}, &err));
}

// The ODBC layer with "?" statements (SQL Server goes through it too), on
// MariaDB's ODBC driver.
TEST_F(SqlClientMariaDb, OdbcStatements) {
  // OdbcConnString puts every value in braces, so the password's characters cannot break the
  // string.
  const std::string cs = OdbcConnString({{"Driver", "MariaDB Unicode"},
                                         {"Server", "127.0.0.1"},
                                         {"Port", std::to_string(db_.Port())},
                                         {"UID", db_.User()},
                                         {"PWD", db_.Password()},
                                         {"Database", "gwtest"}});
  std::string err;
  auto c = OpenOdbc(cs, Timeouts{}, &err);
  ASSERT_TRUE(c) << err;
  CheckStatements(*c, "INSERT INTO h VALUES (?,?,?,?)", [&] { return Count(); });
}

class SqlClientPostgres : public ::testing::Test {
 protected:
  void SetUp() override {
    // The table is handed to the user the client connects as, so its inserts and the TRUNCATE
    // between passes run as that user.
    ASSERT_TRUE(
        pg_.Exec("CREATE TABLE h (id TEXT NOT NULL, st TEXT, v TEXT NOT NULL, ts BIGINT); "
                 "ALTER TABLE h OWNER TO " +
                 pg_.User()));
  }
  int Count() {
    std::string out;
    pg_.Exec("SELECT COUNT(*) FROM h", &out);
    // This helper's output is the bare number, with no header line to skip.
    return CountOf(out);
  }
  testsupport::PostgreSQL pg_;
};

TEST_F(SqlClientPostgres, StatementsPipelineAndOneByOne) {
  for (bool bulk : {true, false}) {
    SCOPED_TRACE(bulk ? "pipeline" : "one by one");
    ASSERT_TRUE(pg_.Exec("TRUNCATE h"));
    std::string err;
    auto c = OpenPostgres(pg_.ConnInfo(), Timeouts{}, &err, bulk);
    ASSERT_TRUE(c) << err;
    CheckStatements(*c, "INSERT INTO h VALUES ($1,$2,$3,$4)", [&] { return Count(); });
  }
}

// The URI form with a password whose reserved characters are percent-encoded; a key without a
// value and a wrong password must both fail, the latter with the server's message.
TEST_F(SqlClientPostgres, UriFormAndBadTexts) {
  std::string err;
  auto c = OpenPostgres("postgresql://" + pg_.User() + "@127.0.0.1:" + std::to_string(pg_.Port()) +
                            "/gwtest?sslmode=disable&password=" + "Pg%3B1%40x%3A%7Dy%20z",
                        Timeouts{}, &err);
  ASSERT_TRUE(c) << err;
  EXPECT_TRUE(c->Ping(&err)) << err;
  EXPECT_FALSE(OpenPostgres("host=127.0.0.1 port", Timeouts{}, &err));
  EXPECT_FALSE(err.empty());
  EXPECT_FALSE(OpenPostgres("host=127.0.0.1 port=" + std::to_string(pg_.Port()) + " user=" + pg_.User() +
                                " password=wrong dbname=gwtest sslmode=disable",
                            Timeouts{}, &err));
  EXPECT_NE(err.find("password authentication failed"), std::string::npos) << err;
}

// Only the read and write time-outs are shortened; the Ping must fail within 10 s, and a second
// Ping must fail too because the connection stays broken.
TEST_F(SqlClientPostgres, PausedServerTimesOut) {
  Timeouts t;
  t.read = 2s;
  t.write = 2s;
  std::string err;
  auto c = OpenPostgres(pg_.ConnInfo(), t, &err);
  ASSERT_TRUE(c) << err;
  pg_.Pause();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(c->Ping(&err));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_FALSE(c->Usable());
  EXPECT_FALSE(c->Ping(&err));
  pg_.Resume();
}

}  // namespace
}  // namespace utils::sqlclient
