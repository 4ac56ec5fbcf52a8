// The ODBC back end on unixODBC: each cell's type comes from the column's SQL
// type, its value is fetched in the matching C type.
#include <sql.h>
#include <sqlext.h>

#include <cstdlib>

#include "utils/lazylib.h"
#include "utils/sqlclient/sqlclient.h"

namespace utils::sqlclient {
namespace {

// unixODBC is opened by the first ODBC connection: a configuration without
// one never maps it. These pointers stand in for the library's functions of
// the same names inside this file.
decltype(&::SQLAllocHandle) SQLAllocHandle = nullptr;
decltype(&::SQLFreeHandle) SQLFreeHandle = nullptr;
decltype(&::SQLSetEnvAttr) SQLSetEnvAttr = nullptr;
decltype(&::SQLSetConnectAttr) SQLSetConnectAttr = nullptr;
decltype(&::SQLSetStmtAttr) SQLSetStmtAttr = nullptr;
decltype(&::SQLDriverConnect) SQLDriverConnect = nullptr;
decltype(&::SQLDisconnect) SQLDisconnect = nullptr;
decltype(&::SQLExecDirect) SQLExecDirect = nullptr;
decltype(&::SQLFetch) SQLFetch = nullptr;
decltype(&::SQLCloseCursor) SQLCloseCursor = nullptr;
decltype(&::SQLNumResultCols) SQLNumResultCols = nullptr;
decltype(&::SQLDescribeCol) SQLDescribeCol = nullptr;
decltype(&::SQLColAttribute) SQLColAttribute = nullptr;
decltype(&::SQLGetData) SQLGetData = nullptr;
decltype(&::SQLGetDiagRec) SQLGetDiagRec = nullptr;
decltype(&::SQLEndTran) SQLEndTran = nullptr;
decltype(&::SQLPrepare) SQLPrepare = nullptr;
decltype(&::SQLNumParams) SQLNumParams = nullptr;
decltype(&::SQLBindParameter) SQLBindParameter = nullptr;
decltype(&::SQLExecute) SQLExecute = nullptr;
decltype(&::SQLFreeStmt) SQLFreeStmt = nullptr;

// nullptr once the library is open, else why it is not.
const std::string* OpenLib() {
  // The function-local static is built once, on the first call, and concurrent first calls wait
  // for that one initialisation. Each pair names an exported symbol and the pointer above that it
  // fills.
  static const utils::LazyLib lib("libodbc.so.2", {
                                                      {"SQLAllocHandle", &SQLAllocHandle},
                                                      {"SQLFreeHandle", &SQLFreeHandle},
                                                      {"SQLSetEnvAttr", &SQLSetEnvAttr},
                                                      {"SQLSetConnectAttr", &SQLSetConnectAttr},
                                                      {"SQLSetStmtAttr", &SQLSetStmtAttr},
                                                      {"SQLDriverConnect", &SQLDriverConnect},
                                                      {"SQLDisconnect", &SQLDisconnect},
                                                      {"SQLExecDirect", &SQLExecDirect},
                                                      {"SQLFetch", &SQLFetch},
                                                      {"SQLCloseCursor", &SQLCloseCursor},
                                                      {"SQLNumResultCols", &SQLNumResultCols},
                                                      {"SQLDescribeCol", &SQLDescribeCol},
                                                      {"SQLColAttribute", &SQLColAttribute},
                                                      {"SQLGetData", &SQLGetData},
                                                      {"SQLGetDiagRec", &SQLGetDiagRec},
                                                      {"SQLEndTran", &SQLEndTran},
                                                      {"SQLPrepare", &SQLPrepare},
                                                      {"SQLNumParams", &SQLNumParams},
                                                      {"SQLBindParameter", &SQLBindParameter},
                                                      {"SQLExecute", &SQLExecute},
                                                      {"SQLFreeStmt", &SQLFreeStmt},
                                                  });
  // The error text lives inside the static, so the returned pointer stays valid for the whole
  // program and callers copy from it.
  return lib.ok() ? nullptr : &lib.error();
}

// SQL Server's own types, as the drivers report them.
constexpr SQLSMALLINT kSsTime2 = -154;
constexpr SQLSMALLINT kSsTimestampOffset = -155;

// Gathers up to five diagnostic records from the handle, each as "[state] message", joined by ";
// ", e.g. "[s1] m1; [s2] m2". When the driver has no record at all, it falls back to "<what>
// failed", so the caller gets a non-empty text either way.
std::string Diag(SQLSMALLINT type, SQLHANDLE h, const char* what) {
  std::string out;
  // Five characters of SQLSTATE plus the terminating zero.
  SQLCHAR state[6];
  // A longer message is cut to fit, and the call still counts as succeeded; `len`, its full
  // length, is not looked at.
  SQLCHAR msg[1024];
  SQLINTEGER native = 0;
  SQLSMALLINT len = 0;
  // Record numbers start at 1, and the first record number that has no record ends the loop early.
  for (SQLSMALLINT i = 1; i <= 5; ++i) {
    if (!SQL_SUCCEEDED(SQLGetDiagRec(type, h, i, state, &native, msg, sizeof msg, &len))) break;
    if (!out.empty()) out += "; ";
    out += "[" + std::string(reinterpret_cast<char*>(state)) + "] " + reinterpret_cast<char*>(msg);
  }
  return out.empty() ? std::string(what) + " failed" : out;
}

// Each kind pairs one C type for SQLGetData with one Cell alternative, and Get below applies that
// pairing.
enum class Fetch { Text, Bytes, Signed, Unsigned, Real, Double, Bit, Timestamp };

// Maps the SQL type from SQLDescribeCol to a Fetch kind. Integers of every width widen to 64 bits,
// signed or unsigned by the column's SQL_DESC_UNSIGNED attribute. Every type not listed comes back
// as the driver's text.
Fetch FetchOf(SQLSMALLINT sql_type, bool is_unsigned) {
  switch (sql_type) {
    case SQL_BIT:
      return Fetch::Bit;
    case SQL_TINYINT:
    case SQL_SMALLINT:
    case SQL_INTEGER:
    case SQL_BIGINT:
      return is_unsigned ? Fetch::Unsigned : Fetch::Signed;
    case SQL_REAL:
      return Fetch::Real;
    case SQL_FLOAT:
    case SQL_DOUBLE:
      return Fetch::Double;
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY:
      return Fetch::Bytes;
    case SQL_DECIMAL:
    case SQL_NUMERIC:
      return Fetch::Bytes;  // the exact digits, as the server writes them
    // Dates go through the same timestamp struct, so they also become DateTime cells.
    case SQL_TYPE_TIMESTAMP:
    case SQL_TYPE_DATE:
    case SQL_DATETIME:
      return Fetch::Timestamp;
    // Time of day and the two server-specific types are not converted: the text the driver
    // produces for them is kept as it is.
    case SQL_TYPE_TIME:
    case kSsTime2:
    case kSsTimestampOffset:
    default:
      return Fetch::Text;
  }
}

// Owns one statement handle that has already executed. The first Columns or Next call describes
// the result set once; Next then advances the cursor and Scan reads the current row's cells.
class OdbcRows : public Rows {
 public:
  explicit OdbcRows(SQLHSTMT st) : st_(st) {}
  // Closing the cursor first discards any unread rows before the handle goes.
  ~OdbcRows() override {
    SQLCloseCursor(st_);
    SQLFreeHandle(SQL_HANDLE_STMT, st_);
  }

  // Describing is lazy and happens at most once, on whichever of Columns or Next comes first.
  bool Columns(size_t& n, std::string* err) override {
    if (!described_ && !Describe(err)) return false;
    n = fetch_.size();
    return true;
  }

  // Returns 1 when a row is ready, 0 at the end and -1 with err set.
  int Next(std::string* err) override {
    if (!described_ && !Describe(err)) return -1;
    // A statement with no result columns, such as an UPDATE run through Query, reports the end at
    // once instead of calling SQLFetch on a handle with no cursor.
    if (fetch_.empty()) return 0;
    SQLRETURN rc = SQLFetch(st_);
    if (rc == SQL_NO_DATA) return 0;
    if (!SQL_SUCCEEDED(rc)) {
      *err = Diag(SQL_HANDLE_STMT, st_, "SQLFetch");
      return -1;
    }
    return 1;
  }

  // Reads each column of the current row exactly once, in ascending order. On the first failure it
  // returns false and leaves the cells gathered so far in `cells`.
  bool Scan(std::vector<Cell>& cells, std::string* err) override {
    cells.clear();
    for (size_t i = 0; i < fetch_.size(); ++i) {
      Cell c;
      // ODBC numbers columns from 1, so index i reads column i+1.
      if (!Get(static_cast<SQLUSMALLINT>(i + 1), fetch_[i], c, err)) return false;
      cells.push_back(std::move(c));
    }
    return true;
  }

 private:
  // Records one Fetch per result column in order. described_ is set on entry, so no path runs this
  // a second time.
  bool Describe(std::string* err) {
    described_ = true;
    SQLSMALLINT n = 0;
    if (!SQL_SUCCEEDED(SQLNumResultCols(st_, &n))) {
      *err = Diag(SQL_HANDLE_STMT, st_, "SQLNumResultCols");
      return false;
    }
    for (SQLSMALLINT i = 1; i <= n; ++i) {
      SQLCHAR name[256];
      SQLSMALLINT name_len = 0, type = 0, digits = 0, nullable = 0;
      SQLULEN size = 0;
      if (!SQL_SUCCEEDED(SQLDescribeCol(st_, i, name, sizeof name, &name_len, &type, &size, &digits, &nullable))) {
        *err = Diag(SQL_HANDLE_STMT, st_, "SQLDescribeCol");
        return false;
      }
      // If the attribute cannot be read, the default SQL_FALSE stays and the column is treated as
      // signed.
      SQLLEN is_unsigned = SQL_FALSE;
      SQLColAttribute(st_, i, SQL_DESC_UNSIGNED, nullptr, 0, nullptr, &is_unsigned);
      fetch_.push_back(FetchOf(type, is_unsigned == SQL_TRUE));
    }
    return true;
  }

  // A text or binary value of any length, in pieces.
  bool GetLong(SQLUSMALLINT col, SQLSMALLINT ctype, std::string& out, bool& null, std::string* err) {
    out.clear();
    null = false;
    char buf[4096];
    // Each SQLGetData call on the same column continues where the previous one stopped; when
    // SQL_NO_DATA comes back, nothing remains and what was appended stands.
    for (;;) {
      SQLLEN ind = 0;
      SQLRETURN rc = SQLGetData(st_, col, ctype, buf, sizeof buf, &ind);
      if (rc == SQL_NO_DATA) return true;
      if (!SQL_SUCCEEDED(rc)) {
        *err = Diag(SQL_HANDLE_STMT, st_, "SQLGetData");
        return false;
      }
      if (ind == SQL_NULL_DATA) {
        null = true;
        return true;
      }
      // The piece's length: the whole rest when it fits, else the buffer
      // (less the terminating zero of character data).
      const size_t room = sizeof buf - (ctype == SQL_C_CHAR ? 1 : 0);
      // Example: a 10000-byte text reports ind 10000, which is more than room 4095, so 4095 bytes
      // are appended with SQL_SUCCESS_WITH_INFO; then ind 5905 appends 4095 more; then ind 1810
      // fits and SQL_SUCCESS ends the loop: 4095+4095+1810 = 10000.
      size_t piece = (ind == SQL_NO_TOTAL || static_cast<size_t>(ind) > room) ? room : static_cast<size_t>(ind);
      out.append(buf, piece);
      if (rc == SQL_SUCCESS) return true;  // SQL_SUCCESS_WITH_INFO: more to come
    }
  }

  // For fixed-size C types: a single call fills v whole, and ind only tells a NULL from a value.
  // On NULL, Get replaces the cell anyway, so v's content is not used.
  template <class T>
  bool GetFixed(SQLUSMALLINT col, SQLSMALLINT ctype, T& v, bool& null, std::string* err) {
    SQLLEN ind = 0;
    if (!SQL_SUCCEEDED(SQLGetData(st_, col, ctype, &v, sizeof v, &ind))) {
      *err = Diag(SQL_HANDLE_STMT, st_, "SQLGetData");
      return false;
    }
    null = ind == SQL_NULL_DATA;
    return true;
  }

  // Reads column `col` into c by its Fetch kind. Integer kinds are read as 64 bits, so a TINYINT 5
  // becomes int64_t 5. A NULL overwrites whatever was stored with Null at the end, so a NULL never
  // shows as 0 or as an empty text.
  bool Get(SQLUSMALLINT col, Fetch f, Cell& c, std::string* err) {
    bool null = false;
    switch (f) {
      case Fetch::Signed: {
        SQLBIGINT v = 0;
        if (!GetFixed(col, SQL_C_SBIGINT, v, null, err)) return false;
        c = static_cast<int64_t>(v);
        break;
      }
      case Fetch::Unsigned: {
        SQLUBIGINT v = 0;
        if (!GetFixed(col, SQL_C_UBIGINT, v, null, err)) return false;
        c = static_cast<uint64_t>(v);
        break;
      }
      case Fetch::Real: {
        SQLREAL v = 0;
        if (!GetFixed(col, SQL_C_FLOAT, v, null, err)) return false;
        c = static_cast<float>(v);
        break;
      }
      case Fetch::Double: {
        SQLDOUBLE v = 0;
        if (!GetFixed(col, SQL_C_DOUBLE, v, null, err)) return false;
        c = static_cast<double>(v);
        break;
      }
      case Fetch::Bit: {
        unsigned char v = 0;
        if (!GetFixed(col, SQL_C_BIT, v, null, err)) return false;
        // Any nonzero bit value is taken as true.
        c = v != 0;
        break;
      }
      case Fetch::Timestamp: {
        SQL_TIMESTAMP_STRUCT ts{};
        if (!GetFixed(col, SQL_C_TYPE_TIMESTAMP, ts, null, err)) return false;
        DateTime d;
        d.year = ts.year;
        d.month = ts.month;
        d.day = ts.day;
        d.hour = ts.hour;
        d.minute = ts.minute;
        d.second = ts.second;
        d.nanos = ts.fraction;  // billionths of a second
        c = d;
        break;
      }
      case Fetch::Bytes: {
        std::string s;
        if (!GetLong(col, SQL_C_BINARY, s, null, err)) return false;
        c = Bytes{std::move(s)};
        break;
      }
      case Fetch::Text: {
        std::string s;
        if (!GetLong(col, SQL_C_CHAR, s, null, err)) return false;
        c = Text{std::move(s)};
        break;
      }
    }
    if (null) c = Null{};
    return true;
  }

  SQLHSTMT st_;
  bool described_ = false;
  // One entry per result column, in column order; its size is the count Columns reports.
  std::vector<Fetch> fetch_;
};

// A statement prepared through ODBC; each row is bound and executed in turn
// (FreeTDS sends parameter arrays as one execution per row all the same).
class OdbcStmt : public Stmt {
 public:
  // n is the parameter count that SQLNumParams reported at prepare time.
  OdbcStmt(SQLHSTMT st, size_t n) : st_(st), n_(n) {}
  ~OdbcStmt() override { SQLFreeHandle(SQL_HANDLE_STMT, st_); }
  size_t ParamCount() const override { return n_; }
  // No array binding is used: ExecBulk runs Exec once per row, one round trip each.
  bool CanBulk() const override { return false; }

  // Binds every parameter anew and executes once. ind and ints live only for this call; SQLExecute
  // reads the bound buffers before Exec returns.
  bool Exec(const Param* p, size_t n, std::string* err) override {
    if (n != n_) {
      *err = "statement takes " + std::to_string(n_) + " parameters, " + std::to_string(n) + " given";
      return false;
    }
    // Drops the previous call's bindings, which point into buffers of a call that has ended.
    SQLFreeStmt(st_, SQL_RESET_PARAMS);
    std::vector<SQLLEN> ind(n_);
    std::vector<SQLBIGINT> ints(n_);
    for (size_t i = 0; i < n_; ++i) {
      const auto col = static_cast<SQLUSMALLINT>(i + 1);
      SQLRETURN rc;
      if (auto* sv = std::get_if<std::string_view>(&p[i])) {
        // The length goes through ind, so a view without a terminating zero is read correctly, and
        // an empty string is sent as empty, not as NULL.
        ind[i] = static_cast<SQLLEN>(sv->size());
        // The declared VARCHAR size is the text's length but at least 1: an empty string declares
        // 1 with length 0.
        rc = SQLBindParameter(st_, col, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, sv->size() ? sv->size() : 1, 0,
                              const_cast<char*>(sv->data()), ind[i], &ind[i]);
      } else if (auto* v = std::get_if<int64_t>(&p[i])) {
        // The integer is copied into ints; that vector was sized before the loop, so &ints[i] does
        // not move while later parameters are bound.
        ints[i] = *v;
        ind[i] = 0;
        rc = SQLBindParameter(st_, col, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &ints[i], 0, &ind[i]);
      } else {
        // Any other alternative is sent as NULL: the indicator alone says so, and no buffer is
        // bound.
        ind[i] = SQL_NULL_DATA;
        rc = SQLBindParameter(st_, col, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 1, 0, nullptr, 0, &ind[i]);
      }
      if (!SQL_SUCCEEDED(rc)) {
        *err = Diag(SQL_HANDLE_STMT, st_, "SQLBindParameter");
        return false;
      }
    }
    SQLRETURN rc = SQLExecute(st_);
    // SQL_NO_DATA counts as success here; a searched UPDATE or DELETE that touches no rows returns
    // it.
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) {
      *err = Diag(SQL_HANDLE_STMT, st_, "SQLExecute");
      return false;
    }
    // Closes any cursor the execution opened, so the same handle can execute again.
    SQLFreeStmt(st_, SQL_CLOSE);
    return true;
  }

  // p holds rows×n_ values, row by row: row r starts at p + r*n_; with 3 rows of 2, the rows are
  // p[0..1], p[2..3] and p[4..5]. It stops at the first failing row, and the rows before it stay
  // executed.
  bool ExecBulk(const Param* p, size_t rows, std::string* err) override {
    for (size_t r = 0; r < rows; ++r)
      if (!Exec(p + r * n_, n_, err)) return false;
    return true;
  }

 private:
  SQLHSTMT st_;
  size_t n_;
};

// Owns the environment and connection handles. Query and Prepare each allocate their own statement
// handle and hand it to OdbcRows or OdbcStmt, which free it. Begin turns autocommit off; Commit
// and Rollback end the transaction through End, which turns it back on.
class OdbcConn : public Conn {
 public:
  OdbcConn(SQLHENV env, SQLHDBC dbc, Timeouts t) : env_(env), dbc_(dbc), t_(t) {}
  // Torn down in reverse order of setup. Rows and statements hold handles made on dbc_, so they
  // need to be destroyed before this connection.
  ~OdbcConn() override {
    SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
  }

  // Runs SELECT 1 and drains every row so that the cursor ends cleanly; only a failed query or
  // fetch fails the ping.
  bool Ping(std::string* err) override {
    auto rows = Query("SELECT 1", err);
    if (!rows) return false;
    std::string e;
    while (rows->Next(&e) > 0) {
    }
    // e stays empty unless Next returned -1.
    if (!e.empty()) *err = e;
    return e.empty();
  }

  // ODBC has no begin call: with autocommit off, the next statement opens a transaction that lasts
  // until End.
  bool Begin(std::string* err) override {
    if (SQL_SUCCEEDED(
            SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0)))
      return true;
    *err = Diag(SQL_HANDLE_DBC, dbc_, "SQLSetConnectAttr");
    return false;
  }
  bool Commit(std::string* err) override { return End(SQL_COMMIT, err); }
  bool Rollback(std::string* err) override { return End(SQL_ROLLBACK, err); }

  std::unique_ptr<Stmt> Prepare(const std::string& sql, std::string* err) override {
    SQLHSTMT st = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &st))) {
      *err = Diag(SQL_HANDLE_DBC, dbc_, "SQLAllocHandle");
      return nullptr;
    }
    // A prepared statement gets the write time-out, in whole seconds, as its query time-out,
    // whereas Query uses the read time-out; a failure to set it is ignored.
    SQLSetStmtAttr(st, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(t_.write.count())), 0);
    SQLSMALLINT n = 0;
    if (!SQL_SUCCEEDED(SQLPrepare(st, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())),
                                  static_cast<SQLINTEGER>(sql.size()))) ||
        !SQL_SUCCEEDED(SQLNumParams(st, &n))) {
      *err = Diag(SQL_HANDLE_STMT, st, "SQLPrepare");
      SQLFreeHandle(SQL_HANDLE_STMT, st);
      return nullptr;
    }
    // The count stays fixed for the statement's life, and Exec rejects any other count.
    return std::make_unique<OdbcStmt>(st, static_cast<size_t>(n));
  }

  std::unique_ptr<Rows> Query(const std::string& sql, std::string* err) override {
    SQLHSTMT st = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &st))) {
      *err = Diag(SQL_HANDLE_DBC, dbc_, "SQLAllocHandle");
      return nullptr;
    }
    SQLSetStmtAttr(st, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(t_.read.count())), 0);
    SQLRETURN rc = SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())),
                                 static_cast<SQLINTEGER>(sql.size()));
    // SQL_NO_DATA from a statement that affects no rows still yields a Rows object; its Next finds
    // no row.
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) {
      *err = Diag(SQL_HANDLE_STMT, st, "SQLExecDirect");
      SQLFreeHandle(SQL_HANDLE_STMT, st);
      return nullptr;
    }
    // OdbcRows owns st from here and frees it in its destructor.
    return std::make_unique<OdbcRows>(st);
  }

 private:
  // Ends the transaction and goes back to autocommit.
  bool End(SQLSMALLINT how, std::string* err) {
    // Autocommit is restored even when SQLEndTran fails, so the connection leaves every
    // transaction in its default mode; only the end-transaction result decides the return.
    SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, dbc_, how);
    if (!SQL_SUCCEEDED(rc)) *err = Diag(SQL_HANDLE_DBC, dbc_, "SQLEndTran");
    SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
    return SQL_SUCCEEDED(rc);
  }

  SQLHENV env_;
  SQLHDBC dbc_;
  Timeouts t_;
};

}  // namespace

// Loads the library on first use, then builds environment, connection handle and link in that
// order, undoing the earlier steps at each failure. On success, OdbcConn owns both handles.
std::unique_ptr<Conn> OpenOdbc(const std::string& conn_string, const Timeouts& t, std::string* err) {
  if (const std::string* e = OpenLib()) {
    *err = *e;
    return nullptr;
  }
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) {
    *err = "cannot make an ODBC environment";
    return nullptr;
  }
  // Version 3 behaviour is set on the environment before any connection handle is allocated from
  // it.
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) {
    *err = Diag(SQL_HANDLE_ENV, env, "SQLAllocHandle");
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    return nullptr;
  }
  // The login time-out bounds the connect itself; the connection time-out, taken from the read
  // time-out, bounds other waits on the link. Both are in whole seconds.
  SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(t.connect.count())),
                    0);
  SQLSetConnectAttr(dbc, SQL_ATTR_CONNECTION_TIMEOUT,
                    reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(t.read.count())), 0);
  // With no window handle and NOPROMPT, nobody is asked for missing keys, so the connection string
  // must be complete.
  SQLRETURN rc =
      SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(const_cast<char*>(conn_string.c_str())),
                       static_cast<SQLSMALLINT>(conn_string.size()), nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
  if (!SQL_SUCCEEDED(rc)) {
    *err = Diag(SQL_HANDLE_DBC, dbc, "SQLDriverConnect");
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    return nullptr;
  }
  return std::make_unique<OdbcConn>(env, dbc, t);
}

// Wraps a value in braces so that ';' and '=' inside it are not read as separators, and doubles
// each closing brace: a}b becomes {a}}b}.
std::string OdbcQuote(const std::string& v) {
  std::string out = "{";
  for (char c : v) {
    out += c;
    if (c == '}') out += '}';
  }
  return out + "}";
}

// Emits key={value}; for each pair in order, with keys left unquoted: {{"UID","u"}} gives
// UID={u};.
std::string OdbcConnString(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) out += k + "=" + OdbcQuote(v) + ";";
  return out;
}

// An unset or empty variable falls back to the driver name FreeTDS.
std::string MsSqlOdbcDriver() {
  const char* d = std::getenv("GW_MSSQL_ODBC_DRIVER");
  return d && *d ? d : "FreeTDS";
}

std::string MsSqlConnString(const std::string& host, int port, const std::string& user, const std::string& password,
                            const std::string& database) {
  std::vector<std::pair<std::string, std::string>> pairs = {{"Driver", MsSqlOdbcDriver()},
                                                            {"Server", host},
                                                            {"Port", std::to_string(port)},
                                                            {"UID", user},
                                                            {"PWD", password}};
  // The database is added only when one is named; otherwise the login's default applies.
  if (!database.empty()) pairs.emplace_back("Database", database);
  // Fixed protocol-version, encryption and character-set settings follow the connection keys.
  pairs.insert(pairs.end(), {{"TDS_Version", "7.4"}, {"Encryption", "off"}, {"ClientCharset", "UTF-8"}});
  return OdbcConnString(pairs);
}

}  // namespace utils::sqlclient
