// Rule "count": number of Good readings whose integer part is 1.
#pragma once

#include "left/aggregator/aggregator.h"

namespace left::aggregator::count {

class CountAggregator : public RuleAggregator {
 protected:
  std::optional<std::string> Step(const std::string& reading, const RunningValues::Value& current) override;
};

}  // namespace left::aggregator::count
