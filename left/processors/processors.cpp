#include "left/processors/processors.h"

#include "left/processors/rateProcessor/rate_filter.h"

namespace left::processors {

const logger::Logger& Log() {
  static const logger::Logger log("processor");
  return log;
}

std::map<std::string, Creator>& ProcessorsProviders() {
  static std::map<std::string, Creator> providers = [] {
    std::map<std::string, Creator> m;
    m["filter_Rate"] = [] { return std::make_unique<rateProcessor::RateFilter>(); };
    return m;
  }();
  return providers;
}

void Add(const std::string& key, Creator creator) { ProcessorsProviders()[key] = std::move(creator); }

}  // namespace left::processors
