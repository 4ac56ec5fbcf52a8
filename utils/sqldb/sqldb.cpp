/*
 * Wraps SQLite for reading and writing database files, with libsqlite3 loaded at run time through
 * dlopen and kept mapped only while something holds it. A DB opens its file lazily: every
 * statement passes through EnsureOpen and Prepare, so the first statement is what opens the file.
 * Exec runs a statement to its end. Query hands the prepared statement to a Rows, which then owns
 * it and takes a library hold of its own, so results outlive the DB. Rows reads cells with
 * conversions whose error texts name the column, and Probe retries a read-only WAL database as
 * immutable when no log is pending.
 */
#include "utils/sqldb/sqldb.h"

#include <dlfcn.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace utils::sqldb {
namespace {

// libsqlite3 is mapped only while a database or a statement is open: the
// configuration is read at start-up and closed, and the library's pages then
// leave the process until a later reader opens a database again. These
// pointers stand in for the library's functions of the same names inside
// this file; they are set while at least one hold exists.
decltype(&::sqlite3_bind_double) sqlite3_bind_double = nullptr;
decltype(&::sqlite3_bind_int64) sqlite3_bind_int64 = nullptr;
decltype(&::sqlite3_bind_null) sqlite3_bind_null = nullptr;
decltype(&::sqlite3_bind_text) sqlite3_bind_text = nullptr;
decltype(&::sqlite3_busy_timeout) sqlite3_busy_timeout = nullptr;
decltype(&::sqlite3_changes64) sqlite3_changes64 = nullptr;
// sqlite3_close serves failed opens that own no statements; sqlite3_close_v2 is used wherever a
// Rows may still own a statement of the connection.
decltype(&::sqlite3_close) sqlite3_close = nullptr;
decltype(&::sqlite3_close_v2) sqlite3_close_v2 = nullptr;
decltype(&::sqlite3_column_bytes) sqlite3_column_bytes = nullptr;
decltype(&::sqlite3_column_count) sqlite3_column_count = nullptr;
decltype(&::sqlite3_column_double) sqlite3_column_double = nullptr;
decltype(&::sqlite3_column_int64) sqlite3_column_int64 = nullptr;
decltype(&::sqlite3_column_name) sqlite3_column_name = nullptr;
decltype(&::sqlite3_column_text) sqlite3_column_text = nullptr;
decltype(&::sqlite3_column_type) sqlite3_column_type = nullptr;
decltype(&::sqlite3_db_handle) sqlite3_db_handle = nullptr;
decltype(&::sqlite3_errmsg) sqlite3_errmsg = nullptr;
decltype(&::sqlite3_errstr) sqlite3_errstr = nullptr;
decltype(&::sqlite3_extended_errcode) sqlite3_extended_errcode = nullptr;
decltype(&::sqlite3_finalize) sqlite3_finalize = nullptr;
decltype(&::sqlite3_open_v2) sqlite3_open_v2 = nullptr;
decltype(&::sqlite3_prepare_v2) sqlite3_prepare_v2 = nullptr;
decltype(&::sqlite3_step) sqlite3_step = nullptr;

// Guards g_lib_holds and g_lib; the function pointers are written only under it, when the count
// goes from 0 to 1, and are read without it by code that already has a hold.
std::mutex g_lib_mu;
// One hold for each DB whose db_ is set and one for each Rows whose stmt_ is set.
int g_lib_holds = 0;
void* g_lib = nullptr;

// Takes one hold on the library, opening it for the first; false with `err`
// when it cannot be opened.
bool HoldLib(std::string* err) {
  // The lock covers the whole open, so two threads taking the first hold at once load the library
  // only once.
  std::lock_guard lk(g_lib_mu);
  if (g_lib_holds > 0) {
    ++g_lib_holds;
    return true;
  }
  // RTLD_NOW reports unresolved symbols here instead of at a later call; RTLD_LOCAL keeps the
  // library's symbols out of the process's global lookup.
  void* h = ::dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = ::dlerror();
    if (err) *err = e ? e : "libsqlite3.so.0: cannot open shared object file";
    return false;
  }
  const std::pair<const char*, void**> syms[] = {
    {"sqlite3_bind_double", reinterpret_cast<void**>(&sqlite3_bind_double)},
    {"sqlite3_bind_int64", reinterpret_cast<void**>(&sqlite3_bind_int64)},
    {"sqlite3_bind_null", reinterpret_cast<void**>(&sqlite3_bind_null)},
    {"sqlite3_bind_text", reinterpret_cast<void**>(&sqlite3_bind_text)},
    {"sqlite3_busy_timeout", reinterpret_cast<void**>(&sqlite3_busy_timeout)},
    {"sqlite3_changes64", reinterpret_cast<void**>(&sqlite3_changes64)},
    {"sqlite3_close", reinterpret_cast<void**>(&sqlite3_close)},
    {"sqlite3_close_v2", reinterpret_cast<void**>(&sqlite3_close_v2)},
    {"sqlite3_column_bytes", reinterpret_cast<void**>(&sqlite3_column_bytes)},
    {"sqlite3_column_count", reinterpret_cast<void**>(&sqlite3_column_count)},
    {"sqlite3_column_double", reinterpret_cast<void**>(&sqlite3_column_double)},
    {"sqlite3_column_int64", reinterpret_cast<void**>(&sqlite3_column_int64)},
    {"sqlite3_column_name", reinterpret_cast<void**>(&sqlite3_column_name)},
    {"sqlite3_column_text", reinterpret_cast<void**>(&sqlite3_column_text)},
    {"sqlite3_column_type", reinterpret_cast<void**>(&sqlite3_column_type)},
    {"sqlite3_db_handle", reinterpret_cast<void**>(&sqlite3_db_handle)},
    {"sqlite3_errmsg", reinterpret_cast<void**>(&sqlite3_errmsg)},
    {"sqlite3_errstr", reinterpret_cast<void**>(&sqlite3_errstr)},
    {"sqlite3_extended_errcode", reinterpret_cast<void**>(&sqlite3_extended_errcode)},
    {"sqlite3_finalize", reinterpret_cast<void**>(&sqlite3_finalize)},
    {"sqlite3_open_v2", reinterpret_cast<void**>(&sqlite3_open_v2)},
    {"sqlite3_prepare_v2", reinterpret_cast<void**>(&sqlite3_prepare_v2)},
    {"sqlite3_step", reinterpret_cast<void**>(&sqlite3_step)},
  };
  // A missing function closes the library and fails with g_lib_holds still 0, so the next HoldLib
  // starts over from dlopen.
  for (const auto& [name, slot] : syms) {
    *slot = ::dlsym(h, name);
    if (!*slot) {
      if (err) *err = std::string("libsqlite3.so.0: missing function ") + name;
      ::dlclose(h);
      return false;
    }
  }
  // Set only once every function has resolved, so a hold always comes with a full set of pointers.
  g_lib = h;
  g_lib_holds = 1;
  return true;
}

// Gives one hold back; the last closes the library.
void ReleaseLib() {
  std::lock_guard lk(g_lib_mu);
  // Each call must match a successful HoldLib. The pointers keep their old values after dlclose
  // and must not be called until a later first hold sets them again.
  if (--g_lib_holds > 0) return;
  ::dlclose(g_lib);
  g_lib = nullptr;
}

// `path` as a SQLite "file:" URI (bytes other than unreserved ones and "/"
// percent-encoded) with the query `query`.
std::string FileUri(const std::string& path, const char* query) {
  // Example: "/data/my db" with "immutable=1" gives "file:/data/my%20db?immutable=1"; "?", "#" and
  // "%" in a path are encoded too, so SQLite never reads them as URI syntax.
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  // Bytes as unsigned char keep isalnum's argument in range and let c >> 4 and c & 15 index kHex
  // for bytes of 0x80 and above.
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  return uri + "?" + query;
}

// True when `path` is a SQLite file in WAL mode (header bytes 18 and 19 are
// 2) with no "-wal" file holding changes beside it.
bool WalWithoutPendingLog(const std::string& path) {
  unsigned char head[20] = {};
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  const size_t n = std::fread(head, 1, sizeof head, f);
  std::fclose(f);
  // A file shorter than 20 bytes, or one that cannot be opened, is never taken for WAL.
  if (n != sizeof head || head[18] != 2 || head[19] != 2) return false;
  struct stat st {};
  // A missing "-wal" counts as no pending log; any other stat failure, a denied permission for
  // instance, answers false, so the immutable retry is not tried.
  if (::stat((path + "-wal").c_str(), &st) != 0) return errno == ENOENT;
  return st.st_size == 0;
}

// Example: column 2 named "v" gives "sql: Scan error on column index 2, name \"v\": " followed by
// `what`.
std::string ScanError(const Rows& r, int i, const std::string& what) {
  return "sql: Scan error on column index " + std::to_string(i) + ", name \"" + r.ColumnName(i) + "\": " + what;
}

}  // namespace

// Runs SQLite's quick integrity check on a read-only connection of its own and returns the first
// row's text, or an error text; the hold taken here is given back on every path.
std::string QuickCheck(const std::string& path) {
  std::string err;
  if (!HoldLib(&err)) return err;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open may still hand back a handle that carries the message; without one, only the
    // return code can be described.
    std::string w = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    ReleaseLib();
    return w;
  }
  std::string result;
  sqlite3_stmt* stmt = nullptr;
  rc = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &stmt, nullptr);
  // Only the first row is read, so when the check reports several problems just the first comes
  // back.
  if (rc == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(stmt, 0);
    result = t ? reinterpret_cast<const char*>(t) : "";
  } else {
    result = sqlite3_errmsg(db);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  ReleaseLib();
  return result;
}

// Nothing is opened here: the file is opened at the first statement, so a missing or unreadable
// file shows up there.
std::shared_ptr<DB> DB::OpenReadOnly(const std::string& path) { return std::shared_ptr<DB>(new DB(path, false)); }

// Opens at once, so a file that cannot be created or opened is reported to the caller here and the
// caller gets null.
std::shared_ptr<DB> DB::OpenReadWrite(const std::string& path, std::string* err) {
  std::shared_ptr<DB> db(new DB(path, true));
  if (!db->EnsureOpen(err)) return nullptr;
  // Settings of the connection; on a damaged file they fail like every other
  // statement, and the caller learns of it at its first statement.
  db->Exec("PRAGMA synchronous = NORMAL");
  db->Exec("PRAGMA auto_vacuum = FULL");
  return db;
}

DB::~DB() { Close(); }

bool DB::EnsureOpen(std::string* err) {
  // A closed DB never reopens; the code is SQLITE_MISUSE, so callers reading errCode_ can tell
  // misuse from a database failure.
  if (closed_) {
    if (err) *err = "sql: database is closed";
    errCode_ = SQLITE_MISUSE;
    return false;
  }
  if (db_) return true;
  if (!HoldLib(err)) {  // held while db_ is set
    errCode_ = SQLITE_ERROR;
    return false;
  }
  sqlite3* h = nullptr;
  // Writers may create the file and use the shared cache; readers never create one. NOMUTEX means
  // the connection does no locking of its own, so one thread at a time uses a DB.
  const int flags = writable_ ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_SHAREDCACHE | SQLITE_OPEN_NOMUTEX
                              : SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
  // An immutable open goes through a URI so SQLite takes no locks and looks for no "-wal" or
  // "-shm" file.
  int rc = immutable_ ? sqlite3_open_v2(FileUri(path_, "immutable=1").c_str(), &h, flags | SQLITE_OPEN_URI, nullptr)
                      : sqlite3_open_v2(path_.c_str(), &h, flags, nullptr);
  if (rc != SQLITE_OK) {
    if (err) *err = h ? sqlite3_errmsg(h) : sqlite3_errstr(rc);
    errCode_ = h ? sqlite3_extended_errcode(h) : rc;
    sqlite3_close(h);
    // Gives back the hold taken above, so a failed open leaves the count as it was.
    ReleaseLib();
    return false;
  }
  // A locked database is retried for 10 s by writers and 5 s by readers before a statement fails
  // as busy.
  sqlite3_busy_timeout(h, writable_ ? 10000 : 5000);
  db_ = h;
  return true;
}

// errCode_ is cleared first so a code left by an earlier failure is not read as this call's.
sqlite3_stmt* DB::Prepare(const std::string& sql, const std::vector<Param>& params, std::string* err) {
  errCode_ = 0;
  if (!EnsureOpen(err)) return nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    if (err) *err = sqlite3_errmsg(db_);
    errCode_ = sqlite3_extended_errcode(db_);
    sqlite3_finalize(st);
    return nullptr;
  }
  // Parameters bind in order to placeholders 1, 2 and so on; texts are copied (SQLITE_TRANSIENT),
  // so `params` need not outlive the call, and a double binds as REAL.
  for (size_t i = 0; i < params.size(); ++i) {
    int idx = static_cast<int>(i) + 1;
    const auto& p = params[i];
    if (std::holds_alternative<std::nullptr_t>(p)) sqlite3_bind_null(st, idx);
    else if (auto* s = std::get_if<std::string>(&p)) sqlite3_bind_text(st, idx, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
    else if (auto* n = std::get_if<int64_t>(&p)) sqlite3_bind_int64(st, idx, *n);
    else if (auto* d = std::get_if<double>(&p)) sqlite3_bind_double(st, idx, *d);
  }
  return st;
}

// Steps past every row a statement yields, so a statement that returns rows also runs to its end;
// `changes` is written only on success.
bool DB::Exec(const std::string& sql, const std::vector<Param>& params, std::string* err, int64_t* changes) {
  sqlite3_stmt* st = Prepare(sql, params, err);
  if (!st) return false;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
  }
  bool ok = rc == SQLITE_DONE;
  if (!ok) {
    if (err) *err = sqlite3_errmsg(db_);
    errCode_ = sqlite3_extended_errcode(db_);
  }
  if (ok && changes) *changes = sqlite3_changes64(db_);
  sqlite3_finalize(st);
  return ok;
}

// Closing `rows` first releases a statement and hold left from an earlier query on the same Rows.
bool DB::Query(const std::string& sql, const std::vector<Param>& params, Rows& rows, std::string* err) {
  rows.Close();
  sqlite3_stmt* st = Prepare(sql, params, err);
  if (!st) return false;
  // Cannot fail because EnsureOpen inside Prepare succeeded, so db_ is set and its hold keeps the
  // count above zero; this second hold keeps the library mapped if the DB closes before the Rows.
  HoldLib(nullptr);  // held while rows.stmt_ is set; cannot fail, db_ holds it
  rows.stmt_ = st;
  rows.err_.clear();
  return true;
}

// False both when no such table or view exists and when the query itself fails.
bool DB::TableExists(const std::string& name) {
  Rows r;
  if (!Query("SELECT 1 FROM sqlite_master WHERE type IN ('table','view') AND name = ?", {name}, r, nullptr)) return false;
  return r.Next();
}

// Reading sqlite_master makes SQLite read the file, so a file that is not a database, or that
// cannot be read as opened, fails here rather than at a later statement.
bool DB::ReadSchema(std::string* err) {
  Rows r;
  if (!Query("SELECT count(*) FROM sqlite_master", r, err)) return false;
  if (r.Next()) return true;
  if (err) *err = r.Err().empty() ? "no answer from the schema" : r.Err();
  return false;
}

// The retry is only for a plain read-only DB that is still open, whose file is in WAL mode with
// nothing pending in a "-wal" file; on failure both error texts are joined.
bool DB::Probe(std::string* err) {
  std::string first;
  if (ReadSchema(&first)) return true;
  if (!writable_ && !immutable_ && !closed_ && WalWithoutPendingLog(path_)) {
    // A read-only WAL file needs a "-shm" beside it that read-only storage
    // cannot hold; with no changes in a "-wal" file the database file alone
    // is the whole database.
    if (db_) {
      // db_ must be cleared because EnsureOpen reuses any connection that is set; close_v2 lets
      // statements still owned by a Rows finish on the old connection.
      sqlite3_close_v2(db_);
      db_ = nullptr;
      ReleaseLib();
    }
    // Stays set for the life of this DB, so every later reopen is immutable as well; ReadSchema
    // then reopens through EnsureOpen.
    immutable_ = true;
    std::string again;
    if (ReadSchema(&again)) return true;
    first += "; read as immutable: " + again;
  }
  if (err) *err = first;
  return false;
}

// closed_ is set even when the file was never opened, so every later call fails with "sql:
// database is closed".
void DB::Close() {
  if (db_) {
    // Statements still open keep the connection (and their hold) alive.
    sqlite3_close_v2(db_);
    ReleaseLib();
  }
  db_ = nullptr;
  closed_ = true;
}

Rows::~Rows() { Close(); }
// The source's stmt_ is cleared so exactly one Rows finalizes the statement and gives its hold
// back.
Rows::Rows(Rows&& o) noexcept : stmt_(o.stmt_), err_(std::move(o.err_)) { o.stmt_ = nullptr; }
Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    // The target's own statement and hold are released before it takes over the source's.
    Close();
    stmt_ = o.stmt_;
    err_ = std::move(o.err_);
    o.stmt_ = nullptr;
  }
  return *this;
}

// A hold is given back only when a statement was held, matching the HoldLib in Query.
void Rows::Close() {
  if (stmt_) {
    sqlite3_finalize(stmt_);
    ReleaseLib();
  }
  stmt_ = nullptr;
}

// False both at the end of the rows and on failure; Err() tells them apart.
bool Rows::Next() {
  if (!stmt_) return false;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  // The message comes from the statement's own connection, which may outlive its DB after
  // close_v2.
  if (rc != SQLITE_DONE) err_ = sqlite3_errmsg(sqlite3_db_handle(stmt_));
  return false;
}

int Rows::ColumnCount() const { return stmt_ ? sqlite3_column_count(stmt_) : 0; }
std::string Rows::ColumnName(int i) const {
  const char* n = stmt_ ? sqlite3_column_name(stmt_, i) : nullptr;
  return n ? n : "";
}
// A Rows without a statement reports every column as NULL, so the getters never touch a null
// statement.
bool Rows::IsNull(int i) const { return !stmt_ || sqlite3_column_type(stmt_, i) == SQLITE_NULL; }

bool Rows::NullableText(int i, std::optional<std::string>& out, std::string*) const {
  if (IsNull(i)) {
    out.reset();
    return true;
  }
  const unsigned char* t = sqlite3_column_text(stmt_, i);
  int n = sqlite3_column_bytes(stmt_, i);
  // The text is fetched before its length, so the byte count is that of the text form; bytes past
  // an embedded NUL are kept.
  out = std::string(reinterpret_cast<const char*>(t ? t : reinterpret_cast<const unsigned char*>("")), static_cast<size_t>(n));
  return true;
}

// NULL is a failure here; NullableText is the getter that accepts it.
bool Rows::Text(int i, std::string& out, std::string* err) const {
  if (IsNull(i)) {
    if (err) *err = ScanError(*this, i, "converting NULL to string is unsupported");
    return false;
  }
  std::optional<std::string> v;
  NullableText(i, v, err);
  // `v` is always set, because NullableText only leaves it empty for NULL, and NULL was rejected
  // above.
  out = *v;
  return true;
}

bool Rows::NullableInt(int i, std::optional<int64_t>& out, std::string* err) const {
  if (IsNull(i)) {
    out.reset();
    return true;
  }
  int64_t v = 0;
  if (!Int(i, v, err)) return false;
  out = v;
  return true;
}

// INTEGER cells are taken as they are; a FLOAT only when whole (3.0 gives 3, 3.5 fails); text and
// blobs must parse whole in base 10 ("42" works; "42x", "" and out-of-range values fail).
bool Rows::Int(int i, int64_t& out, std::string* err) const {
  if (IsNull(i)) {
    if (err) *err = ScanError(*this, i, "converting NULL to int64 is unsupported");
    return false;
  }
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER: out = sqlite3_column_int64(stmt_, i); return true;
    case SQLITE_FLOAT: {
      double d = sqlite3_column_double(stmt_, i);
      if (d != std::floor(d)) {
        if (err) *err = ScanError(*this, i, "converting driver.Value type float64 to a int64: invalid syntax");
        return false;
      }
      out = static_cast<int64_t>(d);
      return true;
    }
    default: {
      std::string s(reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i)));
      char* end = nullptr;
      errno = 0;
      long long v = std::strtoll(s.c_str(), &end, 10);
      // strtoll skips leading blanks, so " 42" is accepted; trailing characters or ERANGE fail.
      if (s.empty() || *end != '\0' || errno == ERANGE) {
        if (err) *err = ScanError(*this, i, "converting driver.Value type string (\"" + s + "\") to a int64: invalid syntax");
        return false;
      }
      out = v;
      return true;
    }
  }
}

// TEXT must parse whole ("1.5" works, "1.5 kg" fails); every other type is converted by SQLite
// through sqlite3_column_double.
bool Rows::Float(int i, double& out, std::string* err) const {
  if (IsNull(i)) {
    if (err) *err = ScanError(*this, i, "converting NULL to float64 is unsupported");
    return false;
  }
  if (sqlite3_column_type(stmt_, i) == SQLITE_TEXT) {
    std::string s(reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i)));
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (s.empty() || *end != '\0') {
      if (err) *err = ScanError(*this, i, "converting driver.Value type string (\"" + s + "\") to a float64: invalid syntax");
      return false;
    }
    out = v;
    return true;
  }
  out = sqlite3_column_double(stmt_, i);
  return true;
}

// Only the integers 0 and 1 are accepted (2 fails); every non-integer goes through its text, so
// the REAL 1.0 reads as "1.0" and fails, while the text "True" gives true.
bool Rows::Bool(int i, bool& out, std::string* err) const {
  if (IsNull(i)) {
    if (err) *err = ScanError(*this, i, "sql/driver: couldn't convert <nil> into type bool");
    return false;
  }
  int type = sqlite3_column_type(stmt_, i);
  if (type == SQLITE_INTEGER) {
    int64_t v = sqlite3_column_int64(stmt_, i);
    if (v == 0 || v == 1) {
      out = v == 1;
      return true;
    }
    if (err) *err = ScanError(*this, i, "sql/driver: couldn't convert " + std::to_string(v) + " into type bool");
    return false;
  }
  std::string s(reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i)));
  static const char* t[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* f[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto x : t)
    if (s == x) return out = true, true;
  for (auto x : f)
    if (s == x) return out = false, true;
  if (err) *err = ScanError(*this, i, "sql/driver: couldn't convert \"" + s + "\" into type bool");
  return false;
}

// Copies the cell by its storage class; text and blobs both become std::string with their full
// byte length, and a Rows without a statement gives NULL.
Param Rows::Value(int i) const {
  switch (stmt_ ? sqlite3_column_type(stmt_, i) : SQLITE_NULL) {
    case SQLITE_INTEGER: return static_cast<int64_t>(sqlite3_column_int64(stmt_, i));
    case SQLITE_FLOAT: return sqlite3_column_double(stmt_, i);
    case SQLITE_NULL: return nullptr;
    default: {
      const unsigned char* t = sqlite3_column_text(stmt_, i);
      return std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
    }
  }
}

}  // namespace utils::sqldb
