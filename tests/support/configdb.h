// Builds a SQLite configuration file from SQL text, for tests and the demo.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// Creates (or replaces) `db_path` and runs every SQL text in order; false
// with `err` set when a statement fails.
bool BuildConfigDb(const std::string& db_path, const std::vector<std::string>& sql_texts, std::string* err = nullptr);

// The checked-in schema of every configuration table.
std::string SchemaSQL();

// A file of the source tree ("tests/fixtures/x.sql") as text.
std::string SourceFile(const std::string& relative);

// A fresh temporary directory, removed when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace testsupport
