// Rule "sum": sum of the Good readings.
#pragma once

#include "left/aggregator/aggregator.h"

namespace left::aggregator::sum {

class SumAggregator : public RuleAggregator {
 protected:
  std::optional<std::string> Step(const std::string& reading, const RunningValues::Value& current) override;
};

}  // namespace left::aggregator::sum
