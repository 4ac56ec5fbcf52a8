/*
 * Holds the process-wide map from processor key to provider creator, seeded with the rate provider
 * under "filter_Rate"; Add inserts further entries.
 */
#include "left/leftdb/processorsSets/processorsSets.h"

#include "left/leftdb/processorsSets/rateSets/rateSets.h"

namespace left::leftdb::processorsSets {

utils::Registry<Creator>& FilterProvider() {
  static auto* providers =
      new utils::Registry<Creator>{{"filter_Rate", [] { return std::make_unique<rateSets::RateSets>(); }}};
  return *providers;
}

void Add(const std::string& key, Creator creator) { FilterProvider().Add(key, std::move(creator)); }

}  // namespace left::leftdb::processorsSets
