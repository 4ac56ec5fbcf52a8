// The scripts of the configuration database: the configuration provider
// under "js".
#pragma once

#include <any>
#include <utility>

#include "left/leftdb/handlerSets/handlerSets.h"

namespace left::leftdb::handlerSets::jsSets {

class jsProvider final : public IHandlerSets {
 public:
  // The enabled scripts (a std::vector<model::JavascriptSet>) in row order;
  // a row with a NULL column is logged and skipped.
  std::pair<std::any, Error> GetSets(utils::sqldb::DB& db) override;
};

// Adds the provider under "js".
void Register();

}  // namespace left::leftdb::handlerSets::jsSets
