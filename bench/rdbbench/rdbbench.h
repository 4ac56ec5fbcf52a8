// What the storage benchmarks (rdb_sql, rdb_tsdb) share: the configuration
// database, the batches of records they write and the figures they print.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "model/model.h"
#include "tests/support/configdb.h"
#include "utils/sqldb/sqldb.h"

namespace rdbbench {

// Records a batch.
constexpr int kBatch = 1000;

// The configuration database at `path`: the schema, then `sql`; opened
// read-only. The program ends when it cannot be built.
inline std::shared_ptr<utils::sqldb::DB> ConfigDb(const std::string& path, const std::string& sql) {
  std::string err;
  if (!testsupport::BuildConfigDb(path, {testsupport::SchemaSQL(), sql}, &err)) {
    std::fprintf(stderr, "config: %s\n", err.c_str());
    std::exit(1);
  }
  return utils::sqldb::DB::OpenReadOnly(path);
}

// Batch `n`: record i is the tag "<device><i % devices>.tag<i>", good, with
// the value n * kBatch + i + 0.25 and the time 1700000000 + n.
inline model::Records Batch(int n, const std::string& device, int devices) {
  model::Records out;
  out.reserve(kBatch);
  for (int i = 0; i < kBatch; ++i)
    out.push_back({device + std::to_string(i % devices) + ".tag" + std::to_string(i), model::QUALITY_GOOD,
                   std::to_string(n * kBatch + i) + ".25", 1700000000 + n});
  return out;
}

struct Figures {
  double min, median, max;
};

inline Figures Summary(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace rdbbench
