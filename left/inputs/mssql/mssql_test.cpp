// The SQL query input: cell formatting, connection texts and task parsing;
// then against a private MariaDB server, natively and through ODBC (the
// MariaDB ODBC driver stands in for SQL Server's, on the same ODBC layer);
// SQL Server itself only when GW_TEST_MSSQL_SERVER names one.
#include "left/inputs/mssql/mssql.h"
#include "left/inputs/inputs_testing.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <thread>

#include "tests/support/loopback.h"
#include "tests/support/mariadb.h"
#include "tests/support/process.h"
#include "utils/mask.h"

namespace left::inputs::mssql {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Each DateTime starts from the same UTC instant and changes one field, so each case isolates one
// rule: fraction, offset without a zone name, and offset with a named zone.
TEST(MsSqlFormat, CellTable) {
  DateTime utc;
  utc.year = 2024, utc.month = 3, utc.day = 9, utc.hour = 7, utc.minute = 5, utc.second = 1;
  DateTime frac = utc;
  frac.nanos = 120'000'000;
  DateTime east = utc;
  // 8 h 30 min is 30600 s; with an empty zone name the zone part prints as the offset itself,
  // "+0830 +0830".
  east.offset_seconds = 8 * 3600 + 30 * 60;
  east.zone = "";
  DateTime west = utc;
  west.offset_seconds = -5 * 3600;
  west.zone = "EST";
  // Worked cases: 16777217 is not representable as a float and becomes 16777216; -0.0000004 rounds
  // to zero but keeps its sign; 120,000,000 ns prints as ".12" with trailing zeros dropped; the
  // byte string is built with an explicit length of 6 so its embedded NUL and spaces survive.
  const std::vector<std::pair<Cell, std::string>> cases = {
      {Cell(int64_t{-42}), "-42"},
      {Cell(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Cell(12345678.9), "12345678.900000"},
      {Cell(0.1f), "0.100000"},
      {Cell(16777217.0f), "16777216.000000"},  // single precision
      {Cell(-0.0000004), "-0.000000"},
      {Cell(true), "1"},
      {Cell(false), "0"},
      {Cell(Text{"  abc \t\r\n"}), "abc"},
      {Cell(Text{"   "}), ""},
      {Cell(Bytes{std::string("  a\0b ", 6)}), std::string("  a\0b ", 6)},
      {Cell(Null{}), "0"},
      {Cell(utc), "2024-03-09 07:05:01 +0000 UTC"},
      {Cell(frac), "2024-03-09 07:05:01.12 +0000 UTC"},
      {Cell(east), "2024-03-09 07:05:01 +0830 +0830"},
      {Cell(west), "2024-03-09 07:05:01 -0500 EST"},
      {Cell(json::parse(R"({"a":[1,"x"]})")), R"({"a":[1,"x"]})"},
  };
  // A fresh scanner per case, so no value carries over from the previous cell.
  for (const auto& [cell, want] : cases) {
    MetalScanner s;
    s.Scan(cell);
    EXPECT_EQ(s.Value, want) << "case " << want;
  }
}

TEST(MsSqlConnection, TextsQuoteAndMask) {
  // Quoting wraps the value in braces and doubles each closing brace: "p;w}d@:x" becomes
  // "{p;w}}d@:x}"; other separators need no escape inside the braces.
  EXPECT_EQ(OdbcQuote("p;w}d@:x"), "{p;w}}d@:x}");
  EXPECT_EQ(OdbcQuote(""), "{}");
  // Each pair becomes Key={value}; in the order given, so the "}" in the password doubles and the
  // value still ends at a single closing brace.
  EXPECT_EQ(OdbcConnString({{"UID", "sa"}, {"PWD", "a;b=c}"}}), "UID={sa};PWD={a;b=c}}};");
  // A password holding ";PWD=" stays one quoted value, so the string carries only the one PWD key.
  const std::string cs = MsSqlConnString("127.0.0.1", 1433, "sa", "x;PWD=y}");
  EXPECT_NE(cs.find("Server={127.0.0.1};Port={1433};UID={sa};PWD={x;PWD=y}}};"), std::string::npos) << cs;
  EXPECT_NE(cs.find("Encryption={off}"), std::string::npos);

  // The log texts and the ODBC string hide passwords holding any separator.
  for (const std::string pw : {"secret", "Zq;Xk:Wv@Yj", "Zq Xk'Wv\"Yj", "Zq\\Xk=Wv&Yj", "Zq{Xk}}Wv/Yj"}) {
    EXPECT_EQ(MsSqlLogText("db", 1433, "sa", pw), "server=db;user id=sa;password=***;port=1433;encrypt=disable");
    EXPECT_EQ(MySqlLogText("db", 3306, "root", pw), "root:***@tcp(db:3306)/");
    // Checks a three-character fragment from the middle of each password, e.g. "cre" of "secret",
    // is absent after masking, so a mask that hides only part of the value fails.
    EXPECT_EQ(utils::MaskConnection(utils::ConnForm::kOdbc, MsSqlConnString("db", 1433, "sa", pw)).find(pw.substr(2, 3)),
              std::string::npos)
        << pw;
  }
}

TEST(MsSqlParse, DefaultsAndSkips) {
  // Only the first two channels are well formed. Each later one fails a different way: not an
  // object, "config" not an object, "ip" not a string, no devices, and a device list whose only
  // device has no tags, showing a channel left with no devices is dropped.
  auto task = json::parse(R"([
    {"config": {"ip": "127.0.0.1"}, "devices": [{"slaveID": "SELECT 1", "tags": [{"id": "a"}]}]},
    {"channel": "my", "protocol": "MySql", "comInterval": 250.9,
     "config": {"ip": "127.0.0.1", "port": 3306}, "advance": {"user": "u", "pwd": "p"},
     "devices": [
       {"slaveID": "SELECT 2", "tags": [{"id": "b", "row": 2, "column": 3}, "x", {"id": "c", "row": "4"}]},
       {"slaveID": 5, "tags": [{"id": "d"}]},
       {"slaveID": "SELECT 3", "tags": []},
       {"slaveID": "SELECT 4"},
       "not a device"]},
    "not a channel",
    {"config": [], "devices": [{"slaveID": "SELECT 1", "tags": [{"id": "a"}]}]},
    {"config": {"ip": 1}, "devices": [{"slaveID": "SELECT 1", "tags": [{"id": "a"}]}]},
    {"config": {"ip": "127.0.0.1"}, "devices": []},
    {"config": {"ip": "127.0.0.1"}, "devices": [{"slaveID": "SELECT 1", "tags": []}]}
  ])");
  std::vector<std::unique_ptr<MsSqlChannel>> chans;
  parseChannelConfig(task, chans);
  ASSERT_EQ(chans.size(), 2u);
  const auto& a = *chans[0];
  // A channel without "channel" is named from its index in the task array.
  EXPECT_EQ(a.Name, "Channel0");
  EXPECT_EQ(a.Protocol, "MsSql");
  EXPECT_EQ(a.RemotePort, 1433);
  EXPECT_EQ(a.UserName, "sa");
  EXPECT_EQ(a.Password, "");
  EXPECT_EQ(a.CommInterval, 5000u);
  ASSERT_EQ(a.MsDevices.size(), 1u);
  EXPECT_EQ(a.MsDevices[0].MsSqlTags[0].Row, 1u);
  EXPECT_EQ(a.MsDevices[0].MsSqlTags[0].Column, 1u);

  const auto& b = *chans[1];
  EXPECT_EQ(b.Name, "my");
  EXPECT_EQ(b.Protocol, "MySql");
  // A fractional "comInterval" is cut to the whole milliseconds below it: 250.9 becomes 250.
  EXPECT_EQ(b.CommInterval, 250u);
  EXPECT_EQ(b.RemotePort, 3306);
  EXPECT_EQ(b.UserName, "u");
  EXPECT_EQ(b.Password, "p");
  // Of five devices only "SELECT 2" is kept: a numeric "slaveID", an empty tag list, a missing tag
  // list and a non-object entry are each skipped.
  ASSERT_EQ(b.MsDevices.size(), 1u);
  // The bare "x" tag is skipped; "c" is kept with its defaults.
  ASSERT_EQ(b.MsDevices[0].MsSqlTags.size(), 2u);
  EXPECT_EQ(b.MsDevices[0].MsSqlTags[0].Row, 2u);
  EXPECT_EQ(b.MsDevices[0].MsSqlTags[0].Column, 3u);
  EXPECT_EQ(b.MsDevices[0].MsSqlTags[1].Row, 1u);  // a text is not a number

  MsSqlDriver d;
  // A document that is not an array is refused with an error; an empty array is accepted and
  // starts no channel.
  EXPECT_TRUE(d.Start("{}"));
  EXPECT_FALSE(d.Start("[]"));
}

TEST(MsSqlParse, RegisteredUnderBothKeys) {
  Register();
  // Both keys must create the same driver type, and neither one may offer writes.
  for (const char* key : {"MsSql", "MySql"}) {
    auto create = Lookup(key);
    ASSERT_TRUE(create) << key;
    auto p = create();
    EXPECT_TRUE(dynamic_cast<MsSqlDriver*>(p.get())) << key;
    EXPECT_FALSE(dynamic_cast<IInputWritePlugin*>(p.get())) << key;  // no write operation
  }
}

// The FreeTDS driver reads host and port from the quoted connection string:
// it opens a TDS session (a PRELOGIN packet, type 0x12) on a listening port.
TEST(MsSqlConnection, FreeTdsReachesTheConfiguredPort) {
  int port = 0;
  // Listen returns the socket and reports the port it bound, so the test needs no fixed port.
  int ls = testsupport::Listen(&port);
  ASSERT_GE(ls, 0);

  std::string err;
  std::thread client([&] {
    Timeouts t;
    t.connect = 3s;
    // The open must fail, since the listener never answers the session; the thread records the
    // error text for the check after join.
    EXPECT_FALSE(OpenOdbc(MsSqlConnString("127.0.0.1", port, "sa", "p;w}d"), t, &err));
  });
  // Waits up to 30 s for FreeTDS to connect to the configured port; a wrong port in the connection
  // string times out here.
  pollfd p{ls, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30000), 1) << "FreeTDS never connected";
  int c = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(c, 0);
  unsigned char type = 0;
  pollfd q{c, POLLIN, 0};
  ASSERT_EQ(::poll(&q, 1, 30000), 1);
  // Only the first byte, the packet type, is read.
  EXPECT_EQ(::read(c, &type, 1), 1);
  EXPECT_EQ(type, 0x12);
  ::close(c);  // no answer: the open fails
  ::close(ls);
  // Joining only after both sockets close lets the open see the dropped connection and return.
  client.join();
  EXPECT_FALSE(err.empty());
}

// ---- channels at work ---------------------------------------------------

class MsSqlLive : public ::testing::Test {
 protected:
  void SetUp() override { driver_.SetHandOver(tap_.out); }
  void TearDown() override { driver_.Stop(); }

  // A null result means nothing came within `wait`.
  model::RecordsPtr Next(std::chrono::milliseconds wait = 30s) {
    auto r = ch_->RecvFor(wait);
    return r ? *r : nullptr;
  }
  // Waits for a batch that `pred` accepts; the batches before it are dropped.
  template <class P>
  model::RecordsPtr WaitFor(P pred, std::chrono::milliseconds wait = 60s) {
    const auto end = std::chrono::steady_clock::now() + wait;
    // One deadline for the whole wait, so many unwanted batches cannot stretch it beyond `wait`.
    while (auto b = ch_->RecvUntil(end))
      if (pred(**b)) return *b;
    return nullptr;
  }
  // An error batch has exactly n records, each with status 0, value "0" and a timestamp above
  // 1,600,000,000; a count mismatch alone rejects it.
  static bool IsErrorBatch(const model::Records& rs, size_t n) {
    if (rs.size() != n) return false;
    for (const auto& r : rs)
      if (r.Status != 0 || r.Val != "0" || r.Timestamp < 1'600'000'000) return false;
    return true;
  }

  // What the inputs under test hand over (outlives the driver).
  InputTap tap_{100000};
  // A reference to the tap's channel; it binds only after tap_ is built because tap_ is declared
  // first.
  std::shared_ptr<RecordsChannel>& ch_ = tap_.reads;
  // Declared last, so it is destroyed before tap_ and its tasks never hand over into a destroyed
  // tap.
  MsSqlDriver driver_;
};

TEST_F(MsSqlLive, UnreachableOrUnknownKindGivesErrorBatches) {
  // A loopback port with nothing listening, so each connection is refused at once.
  const int closed = testsupport::FreeLoopbackPort();
  // SQL Server through FreeTDS to a closed local port: the open fails fast
  std::string err;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(OpenOdbc(MsSqlConnString("127.0.0.1", closed, "sa", "x"), Timeouts{}, &err));
  EXPECT_FALSE(err.empty());
  // Bounds the direct open, so the error batches below are not waiting on a long ODBC time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);

  // "mssql" in lower case is not one of the two known kinds, yet it still gives one error batch
  // per cycle, like an unreachable server.
  for (const char* protocol : {"MsSql", "mssql", "MySql"}) {
    json task =
        json::array({{{"protocol", protocol},
                      {"comInterval", 50},
                      {"config", {{"ip", "127.0.0.1"}, {"port", closed}}},
                      {"devices", {{{"slaveID", "SELECT 1"}, {"tags", {{{"id", "a"}}, {{"id", "b"}, {"row", 2}}}}}}}}});
    // Each protocol gets its own driver, handing over into the shared tap.
    MsSqlDriver d;
    d.SetHandOver(tap_.out);
    ASSERT_FALSE(d.Start(task.dump()));
    for (int i = 0; i < 2; ++i) {  // every cycle
      auto b = Next();
      ASSERT_TRUE(b) << protocol;
      EXPECT_TRUE(IsErrorBatch(*b, 2)) << protocol;
    }
    d.Stop();
    // Drains what the stopped driver left, so the next protocol's first batch is its own.
    while (ch_->TryRecv()) {
    }
  }
}

// A server whose port takes no connection: Start returns at once, the read
// task's first open waits out its connect time-out (5 s), and only then come
// the first error batches; Stop waits no longer than one open.
TEST_F(MsSqlLive, StartWaitsForNoServer) {
  testsupport::NeverAccepting dead;
  // Confirms the port stays silent for 300 ms before timing on it.
  ASSERT_TRUE(dead.Silent(300ms));
  json task = json::array({{{"protocol", "MySql"},
                            {"comInterval", 50},
                            {"config", {{"ip", "127.0.0.1"}, {"port", dead.Port()}}},
                            {"devices", {{{"slaveID", "SELECT 1"}, {"tags", {{{"id", "a"}}}}}}}}});
  MsSqlDriver d;
  d.SetHandOver(tap_.out);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_FALSE(d.Start(task.dump()));
  // Start only launches the read task; a blocking open here would fail this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  auto b = Next(30s);
  ASSERT_TRUE(b);
  EXPECT_TRUE(IsErrorBatch(*b, 1));
  // At least 3 s means the first batch waited on the first open's connect time-out instead of
  // being sent before it finished.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 3s);  // after the first open, not beside it
  const auto t1 = std::chrono::steady_clock::now();
  d.Stop();
  // Stop waits for the read task, which may be inside an open; 8 s leaves room over the 5 s
  // connect time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 8s);
  while (ch_->TryRecv()) {
  }
}

class MariaDbLive : public MsSqlLive {
 protected:
  void SetUp() override {
    MsSqlLive::SetUp();
    // Row 1 holds the values of the formatting table (12345678.9, 0.1, padded text, NULL, the
    // largest unsigned 64-bit value), so native results can be compared with it; rows 2 and 3 feed
    // the row tests.
    ASSERT_TRUE(db_.Exec(
        "CREATE TABLE gwtest.cells (id INT PRIMARY KEY, d DOUBLE, f FLOAT, s VARCHAR(20), n INT NULL, b BOOLEAN,"
        " u BIGINT UNSIGNED, dc DECIMAL(10,2), bin VARBINARY(8), dt DATETIME(3));"
        "INSERT INTO gwtest.cells VALUES"
        " (1, 12345678.9, 0.1, '  abc ', NULL, TRUE, 18446744073709551615, 12.50, 'a b ', '2024-03-09 07:05:01.120'),"
        " (2, -1.5, 2.5, 'x', 7, FALSE, 3, -0.01, '', '2024-03-09 07:05:01'),"
        " (3, 3, 3, 'third', 3, FALSE, 3, 3, 'z', '2000-01-01 00:00:00');",
        &out_))
        << out_;
  }

  // One channel named "maria" against the private server, using its own port and credentials.
  json Channel(const json& devices, int interval) const {
    return json::array({{{"channel", "maria"},
                         {"protocol", "MySql"},
                         {"comInterval", interval},
                         {"config", {{"ip", "127.0.0.1"}, {"port", db_.Port()}}},
                         {"advance", {{"user", db_.User()}, {"pwd", db_.Password()}}},
                         {"devices", devices}}});
  }

  testsupport::MariaDB db_;
  std::string out_;
};

TEST_F(MariaDbLive, CellsRowsAndColumns) {
  auto tag = [](const std::string& id, int row, int col) { return json{{"id", id}, {"row", row}, {"column", col}}; };
  // Tags beyond the result (column 10 of 9, row 4 of 3, row 0), a query with no rows, a missing
  // table and a two-row result each test a different edge.
  json devices = json::array({
      {{"slaveID", "SELECT d, f, s, n, b, u, dc, bin, dt FROM gwtest.cells ORDER BY id"},
       {"tags",
        {tag("d", 1, 1), tag("f", 1, 2), tag("s", 1, 3), tag("n", 1, 4), tag("b", 1, 5), tag("u", 1, 6),
         tag("dc", 1, 7), tag("bin", 1, 8), tag("dt", 1, 9), tag("col10", 1, 10), tag("r2", 2, 1), tag("r3", 3, 3),
         tag("r4", 4, 1), tag("r0", 0, 1)}}},
      {{"slaveID", "SELECT id FROM gwtest.cells WHERE id > 100"}, {"tags", {tag("none1", 1, 1), tag("none2", 2, 1)}}},
      {{"slaveID", "SELECT * FROM gwtest.missing"}, {"tags", {tag("bad1", 1, 1), tag("bad2", 1, 2)}}},
      {{"slaveID", "SELECT id, s FROM gwtest.cells WHERE id < 3 ORDER BY id"},
       {"tags", {tag("two1", 1, 2), tag("two2", 2, 2), tag("two3", 3, 2)}}},
  });
  // A 60 s interval keeps the test to the first cycle.
  ASSERT_FALSE(driver_.Start(Channel(devices, 60000).dump()));

  // The first cycle: single-record batches, then the failed query's batch.
  std::map<std::string, model::GoRecord> got;
  model::RecordsPtr bad;
  // 19 is the number of tag records the successful queries must give, one batch each; the failed
  // query gives one batch of two.
  while (got.size() < 19 || !bad) {
    auto b = Next();
    ASSERT_TRUE(b) << "after " << got.size() << " records\n" << db_.Log();
    // Only the failed query's batch has two records; every other batch has one.
    if (b->size() == 2) {
      bad = b;
      continue;
    }
    ASSERT_EQ(b->size(), 1u);
    got[b->front().Id] = b->front();
  }
  // The native back end gives the date-time as the server's text, "…01.120", and the decimal as
  // unchanged bytes, "12.50". Cells outside the result, rows past the end and rows of an empty
  // result come as status 0 with value "0".
  const std::map<std::string, std::pair<uint8_t, std::string>> want = {
      {"d", {0xC0, "12345678.900000"}},
      {"f", {0xC0, "0.100000"}},
      {"s", {0xC0, "abc"}},
      {"n", {0xC0, "0"}},
      {"b", {0xC0, "1"}},
      {"u", {0xC0, "18446744073709551615"}},
      {"dc", {0xC0, "12.50"}},
      {"bin", {0xC0, "a b "}},
      {"dt", {0xC0, "2024-03-09 07:05:01.120"}},
      {"col10", {0, "0"}},
      {"r2", {0xC0, "-1.500000"}},
      {"r3", {0xC0, "third"}},  // row 2 fetched and skipped
      {"r4", {0, "0"}},
      {"r0", {0, "0"}},
      {"none1", {0, "0"}},
      {"none2", {0, "0"}},
      {"two1", {0xC0, "abc"}},
      {"two2", {0xC0, "x"}},
      {"two3", {0, "0"}},
  };
  for (const auto& [id, sv] : want) {
    ASSERT_TRUE(got.count(id)) << id;
    EXPECT_EQ(got[id].Status, sv.first) << id;
    EXPECT_EQ(got[id].Val, sv.second) << id;
    EXPECT_GT(got[id].Timestamp, 1'600'000'000) << id;
  }
  // The failed query's records keep the tag order: "bad1" first.
  EXPECT_TRUE(IsErrorBatch(*bad, 2));
  EXPECT_EQ(bad->at(0).Id, "bad1");
}

// The ODBC layer (the one SQL Server goes through) against MariaDB's ODBC
// driver: typed cells, and a password with ";", "@", ":" and "}" in the
// quoted connection string.
TEST_F(MariaDbLive, OdbcLayer) {
  // Each value is brace-quoted, so the generated password goes through unchanged whatever its
  // characters.
  const std::string cs = OdbcConnString({{"Driver", "MariaDB Unicode"},
                                         {"Server", "127.0.0.1"},
                                         {"Port", std::to_string(db_.Port())},
                                         {"UID", db_.User()},
                                         {"PWD", db_.Password()}});
  std::string err;
  auto conn = OpenOdbc(cs, Timeouts{}, &err);
  ASSERT_TRUE(conn) << err;
  ASSERT_TRUE(conn->Ping(&err)) << err;

  // The tenth column casts id to a signed integer, so row 1 gives "1".
  auto rows =
      conn->Query("SELECT d, f, s, n, b, u, dc, bin, dt, CAST(id AS SIGNED) FROM gwtest.cells ORDER BY id", &err);
  ASSERT_TRUE(rows) << err;
  size_t ncol = 0;
  ASSERT_TRUE(rows->Columns(ncol, &err));
  EXPECT_EQ(ncol, 10u);
  ASSERT_EQ(rows->Next(&err), 1) << err;
  std::vector<Cell> cells;
  ASSERT_TRUE(rows->Scan(cells, &err)) << err;
  std::vector<std::string> texts;
  for (const auto& c : cells) texts.push_back(FormatCell(c));
  // Through ODBC the date-time arrives typed and prints with offset and zone, ".12 +0000 UTC",
  // unlike the native back end's text.
  EXPECT_EQ(texts, (std::vector<std::string>{"12345678.900000", "0.100000", "abc", "0", "1", "18446744073709551615",
                                             "12.50", "a b ", "2024-03-09 07:05:01.12 +0000 UTC", "1"}));
  // The FLOAT column must arrive as a 32-bit real, not widened to double.
  EXPECT_TRUE(std::holds_alternative<float>(cells[1]));
  // Counts from the row already read: 1 plus the remaining rows gives 3.
  int n = 1;
  while (rows->Next(&err) == 1) ++n;
  EXPECT_EQ(n, 3);
  // The result is released before the connection runs its next query.
  rows.reset();

  EXPECT_FALSE(conn->Query("SELECT * FROM gwtest.missing", &err));
  // The error text must carry the server's message naming the table.
  EXPECT_NE(err.find("missing"), std::string::npos) << err;

  // A long text comes back whole.
  rows = conn->Query("SELECT REPEAT('x', 10000)", &err);
  ASSERT_TRUE(rows) << err;
  ASSERT_EQ(rows->Next(&err), 1);
  ASSERT_TRUE(rows->Scan(cells, &err)) << err;
  // 10000 characters come back with none lost.
  EXPECT_EQ(FormatCell(cells[0]), std::string(10000, 'x'));

  // The wrong password is refused.
  EXPECT_FALSE(OpenOdbc(OdbcConnString({{"Driver", "MariaDB Unicode"},
                                        {"Server", "127.0.0.1"},
                                        {"Port", std::to_string(db_.Port())},
                                        {"UID", db_.User()},
                                        {"PWD", db_.Password() + "x"}}),
                        Timeouts{}, &err));
}

TEST_F(MariaDbLive, ServerKilledThenBack) {
  json devices = json::array(
      {{{"slaveID", "SELECT id FROM gwtest.cells ORDER BY id"}, {"tags", {{{"id", "a"}}, {{"id", "b"}, {"row", 2}}}}}});
  // Row 1 gives tag "a" and row 2 gives tag "b"; at a 100 ms interval each good cycle yields
  // single-record batches.
  ASSERT_FALSE(driver_.Start(Channel(devices, 100).dump()));
  // A good batch is one record with good quality.
  auto good = [](const model::Records& rs) { return rs.size() == 1 && rs[0].Status == model::QUALITY_GOOD; };
  ASSERT_TRUE(WaitFor(good)) << db_.Log();

  // Once the server is gone the failed query yields one batch with both tags as errors.
  db_.Kill();
  ASSERT_TRUE(WaitFor([](const model::Records& rs) { return IsErrorBatch(rs, 2); }));
  // still error batches, cycle after cycle, while it is down
  ASSERT_TRUE(WaitFor([](const model::Records& rs) { return IsErrorBatch(rs, 2); }));

  // The reconnect must come from the channel's supervision; the test never restarts the driver.
  db_.Start();
  const auto up = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFor(good)) << db_.Log();
  // reconnected by the 5 s supervision, with room for a loaded machine
  EXPECT_LT(std::chrono::steady_clock::now() - up, 20s);
}

// A real SQL Server: GW_TEST_MSSQL_SERVER=host[:port], with
// GW_TEST_MSSQL_USER (default "sa") and GW_TEST_MSSQL_PASSWORD.
TEST_F(MsSqlLive, SqlServer) {
  const char* server = std::getenv("GW_TEST_MSSQL_SERVER");
  if (!server || !*server) GTEST_SKIP() << "GW_TEST_MSSQL_SERVER names no SQL Server";
  std::string host = server;
  int port = 1433;
  // Splits at the last ':', e.g. "db:1444" gives host "db" and port 1444; without one, port 1433
  // stays.
  if (auto c = host.rfind(':'); c != std::string::npos) {
    port = std::atoi(host.c_str() + c + 1);
    host.resize(c);
  }
  const char* user = std::getenv("GW_TEST_MSSQL_USER");
  const char* pwd = std::getenv("GW_TEST_MSSQL_PASSWORD");
  auto tag = [](const std::string& id, int col) { return json{{"id", id}, {"column", col}}; };
  // No "protocol" key, so the channel takes its default, SQL Server.
  json task =
      json::array({{{"comInterval", 60000},
                    {"config", {{"ip", host}, {"port", port}}},
                    {"advance", {{"user", user && *user ? user : "sa"}, {"pwd", pwd ? pwd : ""}}},
                    {"devices",
                     {{{"slaveID",
                        "SELECT CAST(12345678.9 AS float), CAST(0.1 AS real), '  abc ', NULL, CAST(1 AS bit), "
                        "CAST('2024-03-09T07:05:01.120' AS datetime2(3))"},
                       {"tags", {tag("d", 1), tag("f", 2), tag("s", 3), tag("n", 4), tag("b", 5), tag("dt", 6)}}}}}}});
  ASSERT_FALSE(driver_.Start(task.dump()));
  std::map<std::string, std::string> got;
  while (got.size() < 6) {
    auto b = Next();
    ASSERT_TRUE(b);
    // A failed query would give one batch with all six tags, so any batch other than one record
    // means failure.
    ASSERT_EQ(b->size(), 1u) << "the query failed";
    got[b->front().Id] = b->front().Val;
  }
  EXPECT_EQ(got["d"], "12345678.900000");
  EXPECT_EQ(got["f"], "0.100000");
  EXPECT_EQ(got["s"], "abc");
  EXPECT_EQ(got["n"], "0");
  EXPECT_EQ(got["b"], "1");
  EXPECT_EQ(got["dt"], "2024-03-09 07:05:01.12 +0000 UTC");
}

}  // namespace
}  // namespace left::inputs::mssql
