// The aggregated tags of table left_middleware_aggregator.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "leftcache/leftcache.h"
#include "utils/sqldb/sqldb.h"

namespace left::leftdb::aggregatorSets {

struct AggregatorSet {
  std::string Id;              // the aggregated tag (column id)
  std::string OriginalId;      // its source tag (column original_id)
  std::string AggregatorType;  // the rule's key (column expression)
  int64_t Period = 0;          // not configured, not used
  bool operator==(const AggregatorSet&) const = default;
};

using AggregatorConfig = std::map<std::string, std::vector<AggregatorSet>>;

// The rows grouped by rule key, in query order; every aggregated tag read is
// registered as an AV tag of driver "Aggregator", device "aggregator". No map
// when the query fails (logged).
std::optional<AggregatorConfig> GetAggregatorConfig(utils::sqldb::DB& db);
std::optional<AggregatorConfig> GetAggregatorConfig(utils::sqldb::DB& db, leftcache::IStructure& registry);

}  // namespace left::leftdb::aggregatorSets
