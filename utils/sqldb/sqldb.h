// SQLite files. The configuration database is opened read-only: opening
// never fails for a missing or unreadable file; instead every query fails
// with the file's error (Probe reads it at once, so start-up can end on a
// file that is there but cannot be read). Files the gateway writes itself
// (the alarm history) are opened read-write. Statements always take bound
// parameters.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace utils::sqldb {

// A bound parameter: text, integer, float or NULL.
using Param = std::variant<std::nullptr_t, std::string, int64_t, double>;

class Rows;

// Opens the SQLite file at `path` read-only and runs "PRAGMA quick_check":
// "ok" for a sound database, else SQLite's finding or error text.
std::string QuickCheck(const std::string& path);

class DB {
 public:
  // Read-only; `path` is given to SQLite as a file name, never as a URI.
  static std::shared_ptr<DB> OpenReadOnly(const std::string& path);
  // Read-write, created when missing, shared cache, a busy time-out of
  // 10000 ms, `synchronous` NORMAL and `auto_vacuum` FULL (which takes effect
  // for a file this connection creates, before its first table). `path` is a
  // file name, never a URI. Null with `err` when the file cannot be opened; a
  // file that is not a database opens, and its first statement fails with
  // "file is not a database".
  static std::shared_ptr<DB> OpenReadWrite(const std::string& path, std::string* err);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  const std::string& Path() const { return path_; }
  // Runs a query; false with `err` when it cannot be prepared or run (a
  // missing file, a closed handle, no such table).
  bool Query(const std::string& sql, const std::vector<Param>& params, Rows& rows, std::string* err);
  bool Query(const std::string& sql, Rows& rows, std::string* err) { return Query(sql, {}, rows, err); }
  // Runs a statement that returns no rows (or whose rows are not wanted) to
  // its end; false with `err` when it cannot be prepared or run. `changes`,
  // when given, gets the number of rows it changed.
  bool Exec(const std::string& sql, const std::vector<Param>& params, std::string* err, int64_t* changes = nullptr);
  bool Exec(const std::string& sql, std::string* err = nullptr) { return Exec(sql, {}, err); }
  // SQLite's extended result code of the last Exec or Query that failed, 0
  // after one that succeeded (SQLITE_MISUSE on a closed handle); its low
  // byte is the primary code. Lets a writer tell a fault of the file
  // (locked, full, read-only) from a fault of the row it wrote.
  int ErrCode() const { return errCode_; }
  // True when a table (or view) of this name exists.
  bool TableExists(const std::string& name);
  // Opens the file now and reads its schema: false with `err` when it cannot
  // be opened or read (unreadable, no database, damaged). A read-only handle
  // on a WAL-mode file whose "-shm" cannot be made (read-only storage) is
  // opened again with SQLite's "immutable" parameter when no "-wal" file
  // holds changes, so the file reads as it stands; with such changes it fails.
  bool Probe(std::string* err);
  void Close();
  bool IsClosed() const { return closed_; }

 private:
  DB(std::string path, bool writable) : path_(std::move(path)), writable_(writable) {}
  bool EnsureOpen(std::string* err);
  bool ReadSchema(std::string* err);
  // Prepares `sql` with `params` bound; null with `err` on failure.
  sqlite3_stmt* Prepare(const std::string& sql, const std::vector<Param>& params, std::string* err);
  std::string path_;
  bool writable_ = false;
  bool immutable_ = false;  // opened as a "file:" URI with "immutable=1"
  sqlite3* db_ = nullptr;
  bool closed_ = false;
  int errCode_ = 0;
};

// The rows of one query. Column readers follow the conversion rules of the
// configuration readers: NULL into a text, integer or boolean column is an
// error; a boolean column holds 0/1 or a true/false text.
class Rows {
 public:
  Rows() = default;
  ~Rows();
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;

  // Steps to the next row; false at the end or on an error (see Err()).
  bool Next();
  const std::string& Err() const { return err_; }
  int ColumnCount() const;
  std::string ColumnName(int i) const;
  bool IsNull(int i) const;

  bool Text(int i, std::string& out, std::string* err) const;
  bool NullableText(int i, std::optional<std::string>& out, std::string* err) const;
  bool Int(int i, int64_t& out, std::string* err) const;
  bool NullableInt(int i, std::optional<int64_t>& out, std::string* err) const;
  bool Float(int i, double& out, std::string* err) const;
  bool Bool(int i, bool& out, std::string* err) const;
  // The column's value as SQLite stores it, for dynamic use.
  Param Value(int i) const;
  void Close();

 private:
  friend class DB;
  sqlite3_stmt* stmt_ = nullptr;
  std::string err_;
};

}  // namespace utils::sqldb
