// The aggregator stage: runs the configured rules on every read batch and
// answers the writes addressed to the aggregated tags (input "Aggregator"),
// which is how an aggregate is reset.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "left/aggregator/aggregator.h"
#include "leftcache/leftcache.h"
#include "model/model.h"

namespace left::aggregator::aggregatorUnit {

using PublishResult = std::function<void(const model::GoWriteResult&)>;

class AggregatorUnit {
 public:
  // The process-wide cache; results go to WriteResultEventBus.
  AggregatorUnit();
  explicit AggregatorUnit(leftcache::ICache& cache, PublishResult publish = nullptr);
  AggregatorUnit(const AggregatorUnit&) = delete;
  AggregatorUnit& operator=(const AggregatorUnit&) = delete;

  // One rule object per key with rows, in key order; unknown keys are
  // logged. Start-up only, before any step runs.
  void SetTask(const leftdb::aggregatorSets::AggregatorConfig& sets);
  // The stage is present when not empty.
  const std::vector<std::shared_ptr<IAggregator>>& RunningAggregators() const { return runningAggregators_; }

  // One read batch through every rule: a new, extended list; the input
  // itself when no rule runs. A failing batch is recorded and goes on
  // without its aggregates (the readings themselves are sound).
  model::RecordsPtr ReadStep(const model::RecordsPtr& batch);
  // One write: writes named "Aggregator" are answered here (false), all
  // others go on unchanged (true); false too when its handling failed
  // (recorded).
  bool WriteStep(const model::GoWrite& write);

 private:
  model::RecordsPtr ApplyRules(const model::RecordsPtr& batch);
  // True when the write was answered here.
  bool Answer(const model::GoWrite& write);

  leftcache::ICache& cache_;
  PublishResult publish_;
  RunningValues running_;
  std::vector<std::shared_ptr<IAggregator>> runningAggregators_;
};

}  // namespace left::aggregator::aggregatorUnit
