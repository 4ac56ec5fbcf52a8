// Rule "min": smallest Good reading, kept as the reading's own text.
#pragma once

#include "left/aggregator/aggregator.h"

namespace left::aggregator::min {

class MinAggregator : public RuleAggregator {
 protected:
  std::optional<std::string> Step(const std::string& reading, const RunningValues::Value& current) override;
};

}  // namespace left::aggregator::min
