#include "left/aggregator/sum/sum.h"

namespace left::aggregator::sum {

// The first reading of an aggregate without a value starts it.
std::optional<std::string> SumAggregator::Step(const std::string& reading, const RunningValues::Value& current) {
  double r = 0, c = 0;
  bool reading_is_number = ParseFloat(reading, r);
  if (!current.has) return reading_is_number ? reading : std::string("0");
  if (!reading_is_number) return std::nullopt;
  if (!ParseFloat(current.text, c)) return reading;
  return FormatF(r + c);
}

}  // namespace left::aggregator::sum
