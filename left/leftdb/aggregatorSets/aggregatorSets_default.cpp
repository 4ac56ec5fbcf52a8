/*
 * Supplies the one-argument reader by passing the process-wide structure instance as the registry.
 */
#include "left/leftdb/aggregatorSets/aggregatorSets.h"

namespace left::leftdb::aggregatorSets {

std::optional<AggregatorConfig> GetAggregatorConfig(utils::sqldb::DB& db) {
  return GetAggregatorConfig(db, leftcache::structure::Instance());
}

}  // namespace left::leftdb::aggregatorSets
