// The processor (scaling) and aggregator stages of the collection side as
// the collector's optional pipeline stages, configured from the
// configuration database.
#pragma once

#include <memory>

#include "left/agent/collector.h"

namespace left::agent {

// The scaling rules of every known filter ("filter_Rate", ...).
std::shared_ptr<IStage> NewProcessorStage();
// The aggregate rules; the aggregated tags are entered into `registry`.
std::shared_ptr<IStage> NewAggregatorStage(leftcache::IStructure& registry);

}  // namespace left::agent
