#include "left/aggregator/count/count.h"

#include <limits>

namespace left::aggregator::count {

// The first reading of an aggregate without a value starts it.
std::optional<std::string> CountAggregator::Step(const std::string& reading, const RunningValues::Value& current) {
  int64_t r = 0, c = 0;
  bool counts = ParseIntPart(reading, r) && r == 1;
  if (!current.has) return std::string(counts ? "1" : "0");
  if (!counts) return std::nullopt;
  if (!ParseIntPart(current.text, c)) return std::string("0");
  if (c == std::numeric_limits<int64_t>::max()) return current.text;  // saturates
  return std::to_string(c + 1);
}

}  // namespace left::aggregator::count
