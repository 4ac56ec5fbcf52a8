// The tag pairs of the configuration database: the configuration provider
// under "synchronizer".
#pragma once

#include <any>
#include <utility>

#include "left/leftdb/handlerSets/handlerSets.h"

namespace left::leftdb::handlerSets::synchronizerSets {

class synchronizerProvider final : public IHandlerSets {
 public:
  // The pairs with a destination (a std::vector<model::SyncSet>) in row
  // order; a row with a NULL source is logged and skipped.
  std::pair<std::any, Error> GetSets(utils::sqldb::DB& db) override;
};

// Adds the provider under "synchronizer".
void Register();

}  // namespace left::leftdb::handlerSets::synchronizerSets
