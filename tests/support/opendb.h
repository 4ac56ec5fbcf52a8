// Opens a configuration database built for one test case.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/configdb.h"
#include "utils/sqldb/sqldb.h"

namespace testsupport {

// Builds `path` from the schema and then `sql`, in order, and opens it
// read-only. A failing statement fails the test.
inline std::shared_ptr<utils::sqldb::DB> OpenConfigDb(const std::string& path, const std::vector<std::string>& sql) {
  std::vector<std::string> all{SchemaSQL()};
  all.insert(all.end(), sql.begin(), sql.end());
  std::string err;
  EXPECT_TRUE(BuildConfigDb(path, all, &err)) << err;
  return utils::sqldb::DB::OpenReadOnly(path);
}

}  // namespace testsupport
