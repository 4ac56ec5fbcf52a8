// The schedules of the configuration database: the configuration provider
// under "scheduler".
#pragma once

#include <any>
#include <utility>

#include "left/leftdb/handlerSets/handlerSets.h"

namespace left::leftdb::handlerSets::schedulerSets {

class schedulerProvider final : public IHandlerSets {
 public:
  // The enabled schedules (a std::vector<model::SchedulerSet>) in row order;
  // a row with a NULL column is logged and skipped.
  std::pair<std::any, Error> GetSets(utils::sqldb::DB& db) override;
};

// Adds the provider under "scheduler".
void Register();

}  // namespace left::leftdb::handlerSets::schedulerSets
