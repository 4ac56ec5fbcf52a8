#include "left/aggregator/max/max.h"

namespace left::aggregator::max {

// The first reading of an aggregate without a value starts it.
std::optional<std::string> MaxAggregator::Step(const std::string& reading, const RunningValues::Value& current) {
  double r = 0, c = 0;
  if (!ParseFloat(reading, r)) return std::nullopt;
  if (!current.has || !ParseFloat(current.text, c)) return reading;
  if (r > c) return reading;
  return std::nullopt;
}

}  // namespace left::aggregator::max
