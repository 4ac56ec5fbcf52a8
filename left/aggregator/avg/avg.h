// Rule "avg": running mean: each Good reading and the previous aggregate weigh one half each.
#pragma once

#include "left/aggregator/aggregator.h"

namespace left::aggregator::avg {

class AvgAggregator : public RuleAggregator {
 protected:
  std::optional<std::string> Step(const std::string& reading, const RunningValues::Value& current) override;
};

}  // namespace left::aggregator::avg
