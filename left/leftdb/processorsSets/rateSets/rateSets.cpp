/*
 * Reads the scaling rules from a join of left_inputTag and left_middleware_rate, so a rule whose
 * id has no input tag is never returned. GetRateSets fills a vector in query order, and GetSets
 * wraps it in a std::any for the provider lookup. A failed query is logged, copied to err and
 * returned as false; a single unreadable row is logged and skipped.
 */
#include "left/leftdb/processorsSets/rateSets/rateSets.h"

#include "left/leftdb/leftdb.h"

namespace left::leftdb::processorsSets::rateSets {

bool GetRateSets(utils::sqldb::DB& db, std::vector<model::RateModel>& out, std::string* err) {
  // Cleared first, so a failed query leaves the caller with no rules rather than stale ones.
  out.clear();
  utils::sqldb::Rows rows;
  std::string e;
  if (!db.Query("SELECT left_inputTag.id,left_middleware_rate.rate,left_middleware_rate.deviation from "
                "left_inputTag,left_middleware_rate where left_inputTag.id=left_middleware_rate.id",
                rows, &e)) {
    Log().Error(e);
    if (err) *err = e;
    return false;
  }
  while (rows.Next()) {
    model::RateModel m;
    double rate = 0, deviation = 0;
    if (!rows.Text(0, m.TagId, &e) || !rows.Float(1, rate, &e) || !rows.Float(2, deviation, &e)) {
      Log().Error(e);
      continue;
    }
    m.Rate = static_cast<float>(rate);
    m.Deviation = static_cast<float>(deviation);
    out.push_back(std::move(m));
  }
  // An error met while stepping through the rows is only logged; the rules read up to then still
  // count as success.
  if (!rows.Err().empty()) Log().Error(rows.Err());
  return true;
}

bool RateSets::GetSets(utils::sqldb::DB& db, std::any& out, std::string* err) {
  std::vector<model::RateModel> rules;
  if (!GetRateSets(db, rules, err)) {
    // Reset so that a failure also leaves `out` without a value.
    out.reset();
    return false;
  }
  out = std::move(rules);
  return true;
}

}  // namespace left::leftdb::processorsSets::rateSets
