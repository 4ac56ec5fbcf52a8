// The MySQL / MariaDB back end on libmariadb, text protocol: each cell's type
// comes from the column's field type, its value from the server's text.
#include <mysql.h>

#include <cstdlib>

#include "left/inputs/mssql/db.h"

#include "utils/lazylib.h"

namespace left::inputs::mssql {
namespace {

// libmariadb is opened by the first MySQL connection: a configuration without
// one never maps it. These pointers stand in for the library's functions of
// the same names inside this file.
decltype(&::mysql_server_init) mysql_server_init = nullptr;
// Each pointer stays null until OpenLib resolves it; a call before that would go through null.
decltype(&::mysql_init) mysql_init = nullptr;
decltype(&::mysql_options) mysql_options = nullptr;
decltype(&::mysql_real_connect) mysql_real_connect = nullptr;
decltype(&::mysql_close) mysql_close = nullptr;
decltype(&::mysql_error) mysql_error = nullptr;
decltype(&::mysql_errno) mysql_errno = nullptr;
decltype(&::mysql_ping) mysql_ping = nullptr;
decltype(&::mysql_real_query) mysql_real_query = nullptr;
decltype(&::mysql_use_result) mysql_use_result = nullptr;
decltype(&::mysql_store_result) mysql_store_result = nullptr;
decltype(&::mysql_field_count) mysql_field_count = nullptr;
decltype(&::mysql_free_result) mysql_free_result = nullptr;
decltype(&::mysql_next_result) mysql_next_result = nullptr;
decltype(&::mysql_num_fields) mysql_num_fields = nullptr;
decltype(&::mysql_fetch_row) mysql_fetch_row = nullptr;
decltype(&::mysql_fetch_lengths) mysql_fetch_lengths = nullptr;
decltype(&::mysql_fetch_fields) mysql_fetch_fields = nullptr;

// nullptr once the library is open and initialised, else why it is not.
const std::string* OpenLib() {
  // The function-local static loads the library and resolves every listed symbol on the first
  // call, once; later calls reuse that outcome, success or failure.
  static const utils::LazyLib lib("libmariadb.so.3", {
                                  {"mysql_server_init", &mysql_server_init},
                                  {"mysql_init", &mysql_init},
                                  {"mysql_options", &mysql_options},
                                  {"mysql_real_connect", &mysql_real_connect},
                                  {"mysql_close", &mysql_close},
                                  {"mysql_error", &mysql_error},
                                  {"mysql_errno", &mysql_errno},
                                  {"mysql_ping", &mysql_ping},
                                  {"mysql_real_query", &mysql_real_query},
                                  {"mysql_use_result", &mysql_use_result},
                                  {"mysql_store_result", &mysql_store_result},
                                  {"mysql_field_count", &mysql_field_count},
                                  {"mysql_free_result", &mysql_free_result},
                                  {"mysql_next_result", &mysql_next_result},
                                  {"mysql_num_fields", &mysql_num_fields},
                                  {"mysql_fetch_row", &mysql_fetch_row},
                                  {"mysql_fetch_lengths", &mysql_fetch_lengths},
                                  {"mysql_fetch_fields", &mysql_fetch_fields},
                                                   });
  // On failure the library's own error text is returned, and each later open repeats it.
  if (!lib.ok()) return &lib.error();
  // mysql_library_init resolves to mysql_server_init, so it goes through the pointer loaded above;
  // the static makes it run once, only after every symbol resolved.
  static const bool init = [] {
    mysql_library_init(0, nullptr, nullptr);
    return true;
  }();
  (void)init;
  return nullptr;
}

// Message and number together, as "message (number)".
std::string ErrorOf(MYSQL* m) { return std::string(mysql_error(m)) + " (" + std::to_string(mysql_errno(m)) + ")"; }

bool IsIntegerType(enum_field_types t) {
  switch (t) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return true;
    default:
      return false;
  }
}

bool IsStringType(enum_field_types t) {
  switch (t) {
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_ENUM:
    case MYSQL_TYPE_SET:
    case MYSQL_TYPE_JSON:
      return true;
    default:
      return false;
  }
}

// Columns reported with this character set number carry bytes, not text.
constexpr unsigned kBinaryCharset = 63;

// One cell from the server's text and the column's description.
Cell MakeCell(const MYSQL_FIELD& f, const char* v, unsigned long len) {
  // A null value pointer is SQL NULL, distinct from an empty string, which has a pointer and
  // length 0.
  if (!v) return Null{};
  // Built with the reported length, so values holding NUL bytes are kept whole.
  std::string s(v, len);
  if (IsIntegerType(f.type)) {
    // The unsigned flag chooses the parse: "18446744073709551615" in a BIGINT UNSIGNED column
    // becomes the largest uint64_t, which strtoll would clamp.
    if (f.flags & UNSIGNED_FLAG) return static_cast<uint64_t>(std::strtoull(s.c_str(), nullptr, 10));
    return static_cast<int64_t>(std::strtoll(s.c_str(), nullptr, 10));
  }
  if (f.type == MYSQL_TYPE_DOUBLE) return std::strtod(s.c_str(), nullptr);
  // FLOAT stays single precision, so "0.1" formats as "0.100000" and a cell-type check sees a
  // float.
  if (f.type == MYSQL_TYPE_FLOAT) return std::strtof(s.c_str(), nullptr);
  if (IsStringType(f.type)) {
    // JSON always counts as text, even when reported with the binary character set.
    if (f.charsetnr == kBinaryCharset && f.type != MYSQL_TYPE_JSON) return Bytes{std::move(s)};
    return Text{std::move(s)};
  }
  // Decimals keep the server's digits as bytes: "12.50" is neither parsed nor trimmed.
  if (f.type == MYSQL_TYPE_BIT || f.type == MYSQL_TYPE_DECIMAL || f.type == MYSQL_TYPE_NEWDECIMAL ||
      f.type == MYSQL_TYPE_GEOMETRY)
    return Bytes{std::move(s)};
  // dates and times: the server's text
  return Text{std::move(s)};
}

class MySqlRows : public Rows {
 public:
  MySqlRows(MYSQL* m, MYSQL_RES* res) : m_(m), res_(res) {}
  ~MySqlRows() override {
    // With mysql_use_result the rows stream from the server, so unread ones must be consumed
    // before the connection can run anything else.
    if (res_) mysql_free_result(res_);  // reads what is left of the result
    // Further results (procedures) are read and dropped, so the connection is
    // ready for the next query.
    while (mysql_next_result(m_) == 0) {
      // Each further result set is fetched whole and freed at once.
      if (MYSQL_RES* r = mysql_store_result(m_)) mysql_free_result(r);
    }
  }
  bool Columns(size_t& n, std::string*) override {
    // A statement without a result set reports zero columns.
    n = res_ ? mysql_num_fields(res_) : 0;
    return true;
  }
  int Next(std::string* err) override {
    if (!res_) return 0;
    row_ = mysql_fetch_row(res_);
    if (row_) return 1;
    // A null row is either the end or a read failure; only a nonzero error number marks failure,
    // returned as -1.
    if (mysql_errno(m_)) {
      *err = ErrorOf(m_);
      return -1;
    }
    return 0;
  }
  bool Scan(std::vector<Cell>& cells, std::string* err) override {
    unsigned long* lens = mysql_fetch_lengths(res_);
    const unsigned n = mysql_num_fields(res_);
    MYSQL_FIELD* fields = mysql_fetch_fields(res_);
    // Called without a current row, or after the last one, it fails instead of reading past the
    // result.
    if (!row_ || !lens || !fields) {
      *err = "no row to read";
      return false;
    }
    cells.clear();
    // One cell per column, in column order, replacing whatever the vector held.
    for (unsigned i = 0; i < n; ++i) cells.push_back(MakeCell(fields[i], row_[i], lens[i]));
    return true;
  }

 private:
  MYSQL* m_;
  MYSQL_RES* res_;
  MYSQL_ROW row_ = nullptr;
};

class MySqlConn : public Conn {
 public:
  explicit MySqlConn(MYSQL* m) : m_(m) {}
  // Closing the handle also ends the connection.
  ~MySqlConn() override { mysql_close(m_); }

  bool Ping(std::string* err) override {
    // Reconnect is turned off at open, so a lost server fails the ping and the channel's
    // supervision reopens the connection.
    if (mysql_ping(m_) == 0) return true;
    *err = ErrorOf(m_);
    return false;
  }

  std::unique_ptr<Rows> Query(const std::string& sql, std::string* err) override {
    if (mysql_real_query(m_, sql.data(), sql.size()) != 0) {
      *err = ErrorOf(m_);
      return nullptr;
    }
    // Streaming, not buffering: rows are read one by one as Next is called.
    MYSQL_RES* res = mysql_use_result(m_);
    // A null result is an error only when the statement should have returned columns; for a
    // statement without rows a Rows with no result is returned, and it reads as empty.
    if (!res && mysql_field_count(m_) != 0) {
      *err = ErrorOf(m_);
      return nullptr;
    }
    return std::make_unique<MySqlRows>(m_, res);
  }

 private:
  MYSQL* m_;
};

}  // namespace

std::unique_ptr<Conn> OpenMySql(const std::string& host, int port, const std::string& user, const std::string& password,
                                const Timeouts& t, std::string* err) {
  // Every open first checks the library; failure to load is reported as this open's error.
  if (const std::string* e = OpenLib()) {
    *err = *e;
    return nullptr;
  }
  MYSQL* m = mysql_init(nullptr);
  if (!m) {
    *err = "out of memory";
    return nullptr;
  }
  // Each duration's count is narrowed to unsigned for the libmariadb options.
  unsigned connect = static_cast<unsigned>(t.connect.count());
  unsigned query = static_cast<unsigned>(t.query.count());
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  my_bool no = 0;
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect);
  mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &query);
  mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &query);
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  // Automatic reconnect off keeps every reopen under the channel lock.
  mysql_options(m, MYSQL_OPT_RECONNECT, &no);
  // utf8mb4 on the connection, so text columns arrive in that encoding.
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // Never read option files: the configuration alone decides.
  if (!mysql_real_connect(m, host.c_str(), user.c_str(), password.c_str(), nullptr, static_cast<unsigned>(port),
                          nullptr, CLIENT_MULTI_RESULTS)) {
    *err = ErrorOf(m);
    // A failed connect still owns the handle, closed here before returning.
    mysql_close(m);
    return nullptr;
  }
  return std::make_unique<MySqlConn>(m);
}

}  // namespace left::inputs::mssql
