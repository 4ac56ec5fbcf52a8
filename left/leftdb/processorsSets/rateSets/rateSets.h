// The provider of "filter_Rate": the scaling rules of table
// left_middleware_rate.
#pragma once

#include <vector>

#include "left/leftdb/processorsSets/processorsSets.h"
#include "model/model.h"

namespace left::leftdb::processorsSets::rateSets {

// The rules in query order; rows that cannot be read are logged and skipped.
bool GetRateSets(utils::sqldb::DB& db, std::vector<model::RateModel>& out, std::string* err);

class RateSets : public IProcessorSets {
 public:
  // Gives a std::vector<model::RateModel>, possibly empty.
  bool GetSets(utils::sqldb::DB& db, std::any& out, std::string* err) override;
};

}  // namespace left::leftdb::processorsSets::rateSets
