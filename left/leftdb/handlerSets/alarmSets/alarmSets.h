// The alarm definitions of the configuration database: the configuration
// provider under "alarm".
#pragma once

#include <any>
#include <utility>
#include <vector>

#include "left/leftdb/handlerSets/handlerSets.h"
#include "model/model.h"

namespace left::leftdb::handlerSets::alarmSets {

class alarmProvider final : public IHandlerSets {
 public:
  // The enabled definitions (a std::vector<model::GoAlarmSet>) in row order;
  // a row with a NULL in a required column, or text that is not a number in
  // a number column, is logged and skipped.
  std::pair<std::any, Error> GetSets(utils::sqldb::DB& db) override;
};

// Adds the provider under "alarm".
void Register();

}  // namespace left::leftdb::handlerSets::alarmSets
