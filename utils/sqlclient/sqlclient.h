// The SQL database clients of the gateway (the SQL query input, the SQL
// storages): one connection, queries run as written with result cells as
// typed values, transactions, prepared statements with bound parameters and
// bulk execution. Three back ends, each library opened on first use
// (utils/lazylib.h): MySQL / MariaDB (libmariadb), PostgreSQL (libpq) and
// ODBC (unixODBC; the FreeTDS driver for SQL Server).
//
// A connection is not safe for use by two threads at once: its owner holds
// one lock around every call. Every call that waits on the server is bounded
// by the connection's time-outs; a connection that timed out is broken and
// every later call fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace utils::sqlclient {

struct Null {};
struct Text {
  std::string s;
};
struct Bytes {
  std::string s;
};
// A point in time with its zone: `offset_seconds` east of UTC, `zone` the
// abbreviation ("UTC"; empty: the offset is shown in its place).
struct DateTime {
  int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
  int offset_seconds = 0;
  std::string zone = "UTC";
};

// One result cell as the client delivers it.
using Cell = std::variant<Null, int64_t, uint64_t, double, float, bool, Text, Bytes, DateTime, nlohmann::json>;

// The rows of one query, fetched one at a time.
class Rows {
 public:
  virtual ~Rows() = default;
  // Number of columns; false with `err` when it cannot be had.
  virtual bool Columns(size_t& n, std::string* err) = 0;
  // 1: a row was fetched; 0: no more rows; -1: failure (`err` set).
  virtual int Next(std::string* err) = 0;
  // Every cell of the fetched row, in column order.
  virtual bool Scan(std::vector<Cell>& cells, std::string* err) = 0;
};

// A bound parameter: NULL, a text or a 64-bit integer. Texts are views: the
// caller keeps them alive for the call.
using Param = std::variant<std::nullptr_t, std::string_view, int64_t>;

// A statement prepared on one connection, with one "?" (MySQL, ODBC) or "$n"
// (PostgreSQL) per parameter. Valid while its connection lives.
class Stmt {
 public:
  virtual ~Stmt() = default;
  // Number of parameters the server found in the statement.
  virtual size_t ParamCount() const = 0;
  // Runs the statement once; `params` holds one value per parameter.
  virtual bool Exec(const Param* params, size_t n, std::string* err) = 0;
  // True when ExecBulk runs all rows in one round trip (array binding,
  // pipeline mode); false when it runs them one by one.
  virtual bool CanBulk() const = 0;
  // Runs the statement once per row: `params` holds `rows` rows of
  // ParamCount() values each. Stops at the first failing row; inside a
  // transaction the caller rolls back.
  virtual bool ExecBulk(const Param* params, size_t rows, std::string* err) = 0;
};

class Conn {
 public:
  virtual ~Conn() = default;
  virtual bool Ping(std::string* err) = 0;
  // Runs `sql` as written; null with `err` when it fails.
  virtual std::unique_ptr<Rows> Query(const std::string& sql, std::string* err) = 0;
  // Runs `sql` (no result wanted).
  virtual bool Exec(const std::string& sql, std::string* err);
  virtual bool Begin(std::string* err) = 0;
  virtual bool Commit(std::string* err) = 0;
  virtual bool Rollback(std::string* err) = 0;
  virtual std::unique_ptr<Stmt> Prepare(const std::string& sql, std::string* err) = 0;
  // False once a call timed out or the link broke: the connection is of no
  // further use.
  virtual bool Usable() const { return true; }
};

// Connect: establishing the connection; read and write: each wait for the
// server's answer or for room to send, so a hung server holds a caller no
// longer than that.
struct Timeouts {
  std::chrono::seconds connect{5};
  std::chrono::seconds read{30};
  std::chrono::seconds write{30};
};

// MySQL / MariaDB settings, each given to the client as its own argument.
struct MySqlTarget {
  std::string host = "127.0.0.1";
  int port = 3306;
  std::string unix_socket;  // when set, host and port are not used
  std::string user;
  std::string password;
  std::string database;  // empty: none selected
};

// MySQL / MariaDB over TCP (or a local socket). Statements take the bulk path
// (array binding) when the server offers it and `bulk` is true.
std::unique_ptr<Conn> OpenMySql(const MySqlTarget& target, const Timeouts& t, std::string* err, bool bulk = true);
// The same, on host and port, no database selected.
std::unique_ptr<Conn> OpenMySql(const std::string& host, int port, const std::string& user, const std::string& password,
                                const Timeouts& t, std::string* err);

// Reads a MySQL connection text of the form
//   [user[:password]@][tcp[(host[:port])]|unix(path)]/dbname[?name=value&...]
// The password may hold "@", ":" and "/"; the parameters after "?" are
// returned by name for the caller to judge. False with `err` when the text
// does not read.
bool ParseMySqlDsn(const std::string& dsn, MySqlTarget& out, std::vector<std::pair<std::string, std::string>>& params,
                   std::string* err);

// PostgreSQL through libpq from a connection text as libpq reads it
// (keyword=value pairs or a postgresql:// URI). A connect time-out in the text
// wins over `t.connect`. Statements take the pipeline path when `bulk` is
// true.
std::unique_ptr<Conn> OpenPostgres(const std::string& conninfo, const Timeouts& t, std::string* err, bool bulk = true);

// An ODBC connection from a full connection string (see OdbcConnString).
std::unique_ptr<Conn> OpenOdbc(const std::string& conn_string, const Timeouts& t, std::string* err);

// `v` as an ODBC connection-string value: in braces, with "}" doubled, so
// ";", "=", "@", ":" or braces in it never change the string's meaning.
std::string OdbcQuote(const std::string& v);

// "Key={value};..." from the pairs in order, every value quoted.
std::string OdbcConnString(const std::vector<std::pair<std::string, std::string>>& pairs);

// The ODBC driver used for SQL Server: the environment variable
// GW_MSSQL_ODBC_DRIVER, else "FreeTDS" (registered by the tdsodbc package).
std::string MsSqlOdbcDriver();

// The connection string of a SQL Server (FreeTDS): server, port, user,
// password, encryption off, UTF-8 texts.
std::string MsSqlConnString(const std::string& host, int port, const std::string& user, const std::string& password,
                            const std::string& database = "");

// Reads a SQL Server connection text of key=value pairs separated by ";"
// (keys without regard to letter case: server / data source / address,
// port, user id / uid / user, password / pwd, database / initial catalog;
// values may be in double or single quotes, a doubled quote standing for
// one; "host,port" and "host:port" in server give the port) and makes the
// ODBC connection string of MsSqlConnString. Keys it does not use are listed
// in `ignored`. False with `err` when the text does not read.
bool MsSqlOdbcFromKeyValues(const std::string& text, std::string& odbc, std::vector<std::string>& ignored,
                            std::string* err);

}  // namespace utils::sqlclient
