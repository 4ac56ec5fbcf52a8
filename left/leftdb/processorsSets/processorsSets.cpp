#include "left/leftdb/processorsSets/processorsSets.h"

#include "left/leftdb/processorsSets/rateSets/rateSets.h"

namespace left::leftdb::processorsSets {

std::map<std::string, Creator>& FilterProvider() {
  static std::map<std::string, Creator> providers = [] {
    std::map<std::string, Creator> m;
    m["filter_Rate"] = [] { return std::make_unique<rateSets::RateSets>(); };
    return m;
  }();
  return providers;
}

void Add(const std::string& key, Creator creator) { FilterProvider()[key] = std::move(creator); }

}  // namespace left::leftdb::processorsSets
