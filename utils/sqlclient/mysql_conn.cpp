// The MySQL / MariaDB back end on libmariadb, text protocol: each cell's type
// comes from the column's field type, its value from the server's text.
#include <mysql.h>

#include <cstdlib>
#include <cstring>

#include "utils/lazylib.h"
#include "utils/sqlclient/sqlclient.h"

namespace utils::sqlclient {
namespace {

// libmariadb is opened by the first MySQL connection: a configuration without
// one never maps it. These pointers stand in for the library's functions of
// the same names inside this file.
decltype(&::mysql_server_init) mysql_server_init = nullptr;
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
decltype(&::mysql_commit) mysql_commit = nullptr;
decltype(&::mysql_rollback) mysql_rollback = nullptr;
decltype(&::mariadb_get_infov) mariadb_get_infov = nullptr;
decltype(&::mysql_stmt_init) mysql_stmt_init = nullptr;
decltype(&::mysql_stmt_prepare) mysql_stmt_prepare = nullptr;
decltype(&::mysql_stmt_param_count) mysql_stmt_param_count = nullptr;
decltype(&::mysql_stmt_bind_param) mysql_stmt_bind_param = nullptr;
decltype(&::mysql_stmt_execute) mysql_stmt_execute = nullptr;
decltype(&::mysql_stmt_close) mysql_stmt_close = nullptr;
decltype(&::mysql_stmt_error) mysql_stmt_error = nullptr;
decltype(&::mysql_stmt_errno) mysql_stmt_errno = nullptr;
decltype(&::mysql_stmt_attr_set) mysql_stmt_attr_set = nullptr;

// nullptr once the library is open and initialised, else why it is not.
const std::string* OpenLib() {
  // A function-local static, so the library is loaded once, on the first call, even with several
  // threads calling. Each listed name fills the file's pointer of the same name.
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
                                                         {"mysql_commit", &mysql_commit},
                                                         {"mysql_rollback", &mysql_rollback},
                                                         {"mariadb_get_infov", &mariadb_get_infov},
                                                         {"mysql_stmt_init", &mysql_stmt_init},
                                                         {"mysql_stmt_prepare", &mysql_stmt_prepare},
                                                         {"mysql_stmt_param_count", &mysql_stmt_param_count},
                                                         {"mysql_stmt_bind_param", &mysql_stmt_bind_param},
                                                         {"mysql_stmt_execute", &mysql_stmt_execute},
                                                         {"mysql_stmt_close", &mysql_stmt_close},
                                                         {"mysql_stmt_error", &mysql_stmt_error},
                                                         {"mysql_stmt_errno", &mysql_stmt_errno},
                                                         {"mysql_stmt_attr_set", &mysql_stmt_attr_set},
                                                     });
  // The error text belongs to the static object, so the returned pointer stays valid.
  if (!lib.ok()) return &lib.error();
  static const bool init = [] {
    // mysql_library_init names mysql_server_init in mysql.h, so this runs through the loaded
    // pointer. It runs once, and only after the load succeeded.
    mysql_library_init(0, nullptr, nullptr);
    return true;
  }();
  (void)init;
  return nullptr;
}

// Message and code together, as in "... (2013)".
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

constexpr unsigned kBinaryCharset = 63;

// One cell from the server's text and the column's description.
Cell MakeCell(const MYSQL_FIELD& f, const char* v, unsigned long len) {
  if (!v) return Null{};
  // Copies exactly `len` bytes, so zero bytes inside a blob are kept.
  std::string s(v, len);
  if (IsIntegerType(f.type)) {
    if (f.flags & UNSIGNED_FLAG) return static_cast<uint64_t>(std::strtoull(s.c_str(), nullptr, 10));
    return static_cast<int64_t>(std::strtoll(s.c_str(), nullptr, 10));
  }
  if (f.type == MYSQL_TYPE_DOUBLE) return std::strtod(s.c_str(), nullptr);
  if (f.type == MYSQL_TYPE_FLOAT) return std::strtof(s.c_str(), nullptr);
  if (IsStringType(f.type)) {
    // String-type columns in the binary character set are raw bytes, but JSON is always text.
    if (f.charsetnr == kBinaryCharset && f.type != MYSQL_TYPE_JSON) return Bytes{std::move(s)};
    return Text{std::move(s)};
  }
  if (f.type == MYSQL_TYPE_BIT || f.type == MYSQL_TYPE_DECIMAL || f.type == MYSQL_TYPE_NEWDECIMAL ||
      f.type == MYSQL_TYPE_GEOMETRY)
    return Bytes{std::move(s)};
  // dates and times: the server's text
  return Text{std::move(s)};
}

// Wraps a result streamed by mysql_use_result, or null for a statement without a result set; then
// Columns gives 0 and Next ends at once. While a streamed result is open the connection can run
// nothing else, so the destructor finishes it.
class MySqlRows : public Rows {
 public:
  MySqlRows(MYSQL* m, MYSQL_RES* res) : m_(m), res_(res) {}
  ~MySqlRows() override {
    if (res_) mysql_free_result(res_);  // reads what is left of the result
    // Further results (procedures) are read and dropped, so the connection is
    // ready for the next query.
    while (mysql_next_result(m_) == 0) {
      // Results without a result set give null here. The loop ends when mysql_next_result reports
      // no further result, or fails.
      if (MYSQL_RES* r = mysql_store_result(m_)) mysql_free_result(r);
    }
  }
  bool Columns(size_t& n, std::string*) override {
    n = res_ ? mysql_num_fields(res_) : 0;
    return true;
  }
  // 1 for a row, 0 at the end, -1 with the reason. Rows arrive as they are read, so a lost link
  // can show up here after some rows.
  int Next(std::string* err) override {
    if (!res_) return 0;
    row_ = mysql_fetch_row(res_);
    if (row_) return 1;
    // mysql_fetch_row returns null both at the end and on failure; only the error number tells
    // them apart.
    if (mysql_errno(m_)) {
      *err = ErrorOf(m_);
      return -1;
    }
    return 0;
  }
  // Uses the row fetched by the last Next, so Next must come first. The lengths give each cell's
  // size.
  bool Scan(std::vector<Cell>& cells, std::string* err) override {
    unsigned long* lens = mysql_fetch_lengths(res_);
    const unsigned n = mysql_num_fields(res_);
    MYSQL_FIELD* fields = mysql_fetch_fields(res_);
    if (!row_ || !lens || !fields) {
      *err = "no row to read";
      return false;
    }
    cells.clear();
    for (unsigned i = 0; i < n; ++i) cells.push_back(MakeCell(fields[i], row_[i], lens[i]));
    return true;
  }

 private:
  MYSQL* m_;
  MYSQL_RES* res_;
  MYSQL_ROW row_ = nullptr;
};

// Client errors after which the connection is gone: server gone away, lost
// connection (a read or write time-out among them).
bool IsLinkError(unsigned e) { return e == 2006 || e == 2013 || e == 2055; }

class MySqlConn;

class MySqlStmt : public Stmt {
 public:
  // The parameter count is fixed when the statement is prepared, and every Exec must match it.
  MySqlStmt(MySqlConn* c, MYSQL_STMT* st, bool bulk) : c_(c), st_(st), bulk_(bulk) { n_ = mysql_stmt_param_count(st_); }
  ~MySqlStmt() override { mysql_stmt_close(st_); }
  size_t ParamCount() const override { return n_; }
  bool CanBulk() const override { return bulk_; }

  // A string_view is bound by pointer, so its text must stay valid until Exec returns. Integers
  // are copied into `ints`, and any other kind is bound as NULL.
  bool Exec(const Param* p, size_t n, std::string* err) override {
    if (n != n_) {
      *err = "statement takes " + std::to_string(n_) + " parameters, " + std::to_string(n) + " given";
      return false;
    }
    // Resets the array size to one row, since an earlier ExecBulk may have set it larger on this
    // same statement.
    unsigned int one = 0;  // no array: one row
    mysql_stmt_attr_set(st_, STMT_ATTR_ARRAY_SIZE, &one);
    // The bindings point into these vectors, which live until Run returns.
    std::vector<MYSQL_BIND> b(n_);
    std::vector<unsigned long> len(n_);
    std::vector<long long> ints(n_);
    std::vector<my_bool> nulls(n_);
    for (size_t i = 0; i < n_; ++i) {
      std::memset(&b[i], 0, sizeof b[i]);
      if (auto* sv = std::get_if<std::string_view>(&p[i])) {
        b[i].buffer_type = MYSQL_TYPE_STRING;
        b[i].buffer = const_cast<char*>(sv->data());
        len[i] = sv->size();
        b[i].buffer_length = len[i];
        b[i].length = &len[i];
      } else if (auto* v = std::get_if<int64_t>(&p[i])) {
        ints[i] = *v;
        b[i].buffer_type = MYSQL_TYPE_LONGLONG;
        b[i].buffer = &ints[i];
      } else {
        nulls[i] = 1;
        b[i].buffer_type = MYSQL_TYPE_NULL;
        b[i].is_null = &nulls[i];
      }
    }
    return Run(b, err);
  }

  // `p` holds the rows one after another: parameter i of row r is p[r * n_ + i], so with 2
  // parameters row 1 is p[2] and p[3]. Without bulk, with no parameters or with mixed columns it
  // runs one Exec per row. It stops at the first failing row, and earlier rows have already run.
  bool ExecBulk(const Param* p, size_t rows, std::string* err) override {
    if (rows == 0) return true;
    if (!bulk_ || n_ == 0 || !SameShape(p, rows)) {
      for (size_t r = 0; r < rows; ++r)
        if (!Exec(p + r * n_, n_, err)) return false;
      return true;
    }
    // Column-wise array binding: per parameter an array of values (texts as
    // pointers with their lengths), all rows in one request.
    std::vector<MYSQL_BIND> b(n_);
    std::vector<std::vector<const char*>> ptrs(n_);
    std::vector<std::vector<unsigned long>> lens(n_);
    std::vector<std::vector<long long>> ints(n_);
    std::vector<std::vector<char>> ind(n_);
    for (size_t i = 0; i < n_; ++i) {
      std::memset(&b[i], 0, sizeof b[i]);
      ind[i].assign(rows, STMT_INDICATOR_NONE);
      const Param& first = p[i];
      // Row 0 decides the column's kind, and SameShape has made every row match, so std::get
      // cannot throw here.
      if (std::holds_alternative<int64_t>(first)) {
        ints[i].resize(rows);
        for (size_t r = 0; r < rows; ++r) ints[i][r] = std::get<int64_t>(p[r * n_ + i]);
        b[i].buffer_type = MYSQL_TYPE_LONGLONG;
        b[i].buffer = ints[i].data();
      } else {
        ptrs[i].resize(rows);
        lens[i].resize(rows);
        for (size_t r = 0; r < rows; ++r) {
          const Param& v = p[r * n_ + i];
          if (auto* sv = std::get_if<std::string_view>(&v)) {
            ptrs[i][r] = sv->data();
            lens[i][r] = sv->size();
          } else {
            // A NULL row keeps an empty pointer, and its indicator marks it as NULL.
            ptrs[i][r] = "";
            ind[i][r] = STMT_INDICATOR_NULL;
          }
        }
        b[i].buffer_type = MYSQL_TYPE_STRING;
        b[i].buffer = ptrs[i].data();
        b[i].length = lens[i].data();
      }
      b[i].u.indicator = ind[i].data();
    }
    unsigned int size = static_cast<unsigned int>(rows);
    if (mysql_stmt_attr_set(st_, STMT_ATTR_ARRAY_SIZE, &size)) {
      *err = StmtError();
      return false;
    }
    return Run(b, err);
  }

 private:
  // Every column holds one kind of value (texts and NULLs, or integers).
  bool SameShape(const Param* p, size_t rows) const {
    // Compares each column's kind in every row against row 0. Only integer versus not-integer
    // counts, so texts and NULLs mix freely.
    for (size_t i = 0; i < n_; ++i) {
      const bool is_int = std::holds_alternative<int64_t>(p[i]);
      for (size_t r = 1; r < rows; ++r)
        if (std::holds_alternative<int64_t>(p[r * n_ + i]) != is_int) return false;
    }
    return true;
  }
  std::string StmtError() const {
    return std::string(mysql_stmt_error(st_)) + " (" + std::to_string(mysql_stmt_errno(st_)) + ")";
  }
  // Defined after MySqlConn because it calls Note on the connection, which must outlive the
  // statement.
  bool Run(std::vector<MYSQL_BIND>& b, std::string* err);

  MySqlConn* c_;
  MYSQL_STMT* st_;
  bool bulk_;
  size_t n_ = 0;
};

// Owns the MYSQL handle and closes it when destroyed. Reconnect is switched off at open, so after
// a link error Usable stays false.
class MySqlConn : public Conn {
 public:
  MySqlConn(MYSQL* m, bool bulk) : m_(m), bulk_(bulk) {}
  ~MySqlConn() override { mysql_close(m_); }

  bool Ping(std::string* err) override {
    if (mysql_ping(m_) == 0) return true;
    return Fail(err);
  }

  // Streams rows with mysql_use_result. A null result with a field count of 0 means the statement
  // returns no rows, for example an UPDATE, and still gets an empty Rows.
  std::unique_ptr<Rows> Query(const std::string& sql, std::string* err) override {
    if (mysql_real_query(m_, sql.data(), sql.size()) != 0) {
      Fail(err);
      return nullptr;
    }
    MYSQL_RES* res = mysql_use_result(m_);
    if (!res && mysql_field_count(m_) != 0) {
      Fail(err);
      return nullptr;
    }
    return std::make_unique<MySqlRows>(m_, res);
  }

  // Goes through Conn::Exec, which drains the result.
  bool Begin(std::string* err) override { return Exec("START TRANSACTION", err); }
  // Fail always returns false, so a failed commit returns false with `err` set.
  bool Commit(std::string* err) override { return mysql_commit(m_) == 0 || Fail(err); }
  bool Rollback(std::string* err) override { return mysql_rollback(m_) == 0 || Fail(err); }

  std::unique_ptr<Stmt> Prepare(const std::string& sql, std::string* err) override {
    MYSQL_STMT* st = mysql_stmt_init(m_);
    if (!st) {
      Fail(err);
      return nullptr;
    }
    // A prepare error sits on the statement handle, not the connection, so it is read there before
    // the handle is closed.
    if (mysql_stmt_prepare(st, sql.data(), sql.size()) != 0) {
      *err = std::string(mysql_stmt_error(st)) + " (" + std::to_string(mysql_stmt_errno(st)) + ")";
      Note(mysql_stmt_errno(st));
      mysql_stmt_close(st);
      return nullptr;
    }
    return std::make_unique<MySqlStmt>(this, st, bulk_);
  }

  bool Usable() const override { return usable_; }
  // Only the errors IsLinkError lists mark the connection unusable, and nothing marks it usable
  // again.
  void Note(unsigned e) {
    if (IsLinkError(e)) usable_ = false;
  }

 private:
  bool Fail(std::string* err) {
    *err = ErrorOf(m_);
    Note(mysql_errno(m_));
    return false;
  }

  MYSQL* m_;
  bool bulk_;
  bool usable_ = true;
};

bool MySqlStmt::Run(std::vector<MYSQL_BIND>& b, std::string* err) {
  // Binding must come before execution, and a failed bind skips execution.
  if (mysql_stmt_bind_param(st_, b.data()) || mysql_stmt_execute(st_)) {
    *err = StmtError();
    c_->Note(mysql_stmt_errno(st_));
    return false;
  }
  return true;
}

// The server takes array binding (MariaDB 10.2 and later; not MySQL).
bool ServerTakesBulk(MYSQL* m) {
  // If either capability word cannot be read, bulk is treated as unavailable.
  unsigned long caps = 0, ext = 0;
  if (mariadb_get_infov(m, MARIADB_CONNECTION_SERVER_CAPABILITIES, &caps)) return false;
  if (mariadb_get_infov(m, MARIADB_CONNECTION_EXTENDED_SERVER_CAPABILITIES, &ext)) return false;
  // The bulk flag sits in the upper 32 bits of the 64-bit flags, so it is shifted down to match
  // the extended capability word.
  return !(caps & CLIENT_MYSQL) && (ext & (MARIADB_CLIENT_STMT_BULK_OPERATIONS >> 32));
}

}  // namespace

std::unique_ptr<Conn> OpenMySql(const MySqlTarget& target, const Timeouts& t, std::string* err, bool bulk) {
  if (const std::string* e = OpenLib()) {
    *err = *e;
    return nullptr;
  }
  MYSQL* m = mysql_init(nullptr);
  if (!m) {
    *err = "out of memory";
    return nullptr;
  }
  // The counts go unchanged into options that take seconds.
  unsigned connect = static_cast<unsigned>(t.connect.count());
  unsigned rd = static_cast<unsigned>(t.read.count());
  unsigned wr = static_cast<unsigned>(t.write.count());
  // A socket path selects the socket protocol; otherwise TCP is forced, so even "localhost" goes
  // over TCP.
  unsigned protocol = target.unix_socket.empty() ? MYSQL_PROTOCOL_TCP : MYSQL_PROTOCOL_SOCKET;
  my_bool no = 0;
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect);
  mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &rd);
  mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &wr);
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  // With reconnect off, a dropped link is reported as an error rather than silently reopened,
  // which would lose session state such as an open transaction.
  mysql_options(m, MYSQL_OPT_RECONNECT, &no);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // Never read option files: the configuration alone decides.
  const char* db = target.database.empty() ? nullptr : target.database.c_str();
  const char* sock = target.unix_socket.empty() ? nullptr : target.unix_socket.c_str();
  // With a socket the host is passed as null. CLIENT_MULTI_RESULTS lets a procedure return several
  // results, which MySqlRows then drains.
  if (!mysql_real_connect(m, sock ? nullptr : target.host.c_str(), target.user.c_str(), target.password.c_str(), db,
                          static_cast<unsigned>(target.port), sock, CLIENT_MULTI_RESULTS)) {
    *err = ErrorOf(m);
    // Closes the handle on failure so it is not leaked.
    mysql_close(m);
    return nullptr;
  }
  // Bulk is enabled only when the caller asks for it and the server supports it.
  return std::make_unique<MySqlConn>(m, bulk && ServerTakesBulk(m));
}

// Builds a target with no database or socket and opens it without bulk.
std::unique_ptr<Conn> OpenMySql(const std::string& host, int port, const std::string& user, const std::string& password,
                                const Timeouts& t, std::string* err) {
  MySqlTarget target;
  target.host = host;
  target.port = port;
  target.user = user;
  target.password = password;
  return OpenMySql(target, t, err, false);
}

}  // namespace utils::sqlclient
