/*
 * Writes SQLite configuration files from SQL text, reads files of the source tree, and makes
 * temporary directories removed with their owner.
 */
#include "tests/support/configdb.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

#ifndef GW_SOURCE_DIR
// When the build does not define it, source paths are taken relative to the working directory.
#define GW_SOURCE_DIR "."
#endif

bool BuildConfigDb(const std::string& db_path, const std::vector<std::string>& sql_texts, std::string* err) {
  // Any existing file is removed first, so the result holds only what `sql_texts` creates.
  std::filesystem::remove(db_path);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    // sqlite3_open_v2 may return a handle even when it fails; its message is read and the handle
    // closed.
    if (err) *err = db ? sqlite3_errmsg(db) : "cannot open";
    sqlite3_close(db);
    return false;
  }
  for (const auto& sql : sql_texts) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
      // The message is allocated by SQLite and must go back through sqlite3_free.
      if (err) *err = msg ? msg : "sql error";
      sqlite3_free(msg);
      sqlite3_close(db);
      return false;
    }
  }
  sqlite3_close(db);
  return true;
}

std::string SourceFile(const std::string& relative) {
  std::ifstream in(std::string(GW_SOURCE_DIR) + "/" + relative);
  if (!in) throw std::runtime_error("missing source file " + relative);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string SchemaSQL() { return SourceFile("tests/fixtures/schema.sql"); }

TempDir::TempDir() {
  char t[] = "/tmp/gwtestXXXXXX";
  // mkdtemp replaces the XXXXXX in `t` in place and creates the directory with mode 0700.
  if (!mkdtemp(t)) throw std::runtime_error("mkdtemp failed");
  path_ = t;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace testsupport
