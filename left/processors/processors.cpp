/*
 * Holds the stage's logger and the registry from processor key to creator, seeded with
 * "filter_Rate", which creates a RateFilter; Add stores further creators in that same registry.
 */
#include "left/processors/processors.h"

#include "left/processors/rateProcessor/rate_filter.h"

namespace left::processors {

const logger::Logger& Log() {
  static const logger::Logger& log = *new logger::Logger("processor");  // never destroyed: tasks may log at exit
  return log;
}

utils::Registry<Creator>& ProcessorsProviders() {
  // Never destroyed either, so a lookup made during exit still finds the registry.
  static auto* providers =
      new utils::Registry<Creator>{{"filter_Rate", [] { return std::make_unique<rateProcessor::RateFilter>(); }}};
  return *providers;
}

void Add(const std::string& key, Creator creator) { ProcessorsProviders().Add(key, std::move(creator)); }

}  // namespace left::processors
