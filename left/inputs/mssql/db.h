// The database clients of the SQL query input: one connection, queries run as
// written, result cells as typed values. Two back ends: MySQL / MariaDB
// (libmariadb) and ODBC (unixODBC; the FreeTDS driver for SQL Server).
//
// A connection is not safe for use by two threads at once: its owner holds
// one lock around every call.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

namespace left::inputs::mssql {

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

class Conn {
 public:
  virtual ~Conn() = default;
  virtual bool Ping(std::string* err) = 0;
  // Runs `sql` as written; null with `err` when it fails.
  virtual std::unique_ptr<Rows> Query(const std::string& sql, std::string* err) = 0;
};

struct Timeouts {
  std::chrono::seconds connect{5};
  std::chrono::seconds query{30};
};

// MySQL / MariaDB over TCP; user, password and host go to the client as
// separate arguments, no database is selected.
std::unique_ptr<Conn> OpenMySql(const std::string& host, int port, const std::string& user, const std::string& password,
                                const Timeouts& t, std::string* err);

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
std::string MsSqlConnString(const std::string& host, int port, const std::string& user, const std::string& password);

}  // namespace left::inputs::mssql
