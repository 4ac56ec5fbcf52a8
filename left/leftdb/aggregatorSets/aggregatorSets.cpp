/*
 * Reads the rows of left_middleware_aggregator into a map keyed by the expression column, keeping
 * query order within each key. Each row that reads fully has its id registered as an AV tag in the
 * given registry. A failed query is logged and gives no map.
 */
#include "left/leftdb/aggregatorSets/aggregatorSets.h"

#include "left/leftdb/leftdb.h"

namespace left::leftdb::aggregatorSets {

std::optional<AggregatorConfig> GetAggregatorConfig(utils::sqldb::DB& db, leftcache::IStructure& registry) {
  utils::sqldb::Rows rows;
  std::string err;
  if (!db.Query("SELECT id,original_id,expression FROM left_middleware_aggregator;", rows, &err)) {
    Log().Error(err);
    return std::nullopt;
  }
  AggregatorConfig out;
  while (rows.Next()) {
    AggregatorSet s;
    // A NULL in any column fails the read. The row is then logged and is neither registered nor
    // grouped.
    if (!rows.Text(0, s.Id, &err) || !rows.Text(1, s.OriginalId, &err) || !rows.Text(2, s.AggregatorType, &err)) {
      Log().Error(err);
      continue;
    }
    registry.InsertTag(model::TagModel{s.Id, "Aggregator", "aggregator", model::AV});
    out[s.AggregatorType].push_back(std::move(s));
  }
  if (!rows.Err().empty()) Log().Error(rows.Err());
  return out;
}

}  // namespace left::leftdb::aggregatorSets
