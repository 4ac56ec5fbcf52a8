// The aggregator stage: runs the configured rules on every read batch and
// answers the writes addressed to the aggregated tags (input "Aggregator"),
// which is how an aggregate is reset.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include "left/aggregator/aggregator.h"
#include "leftcache/leftcache.h"
#include "model/model.h"
#include "utils/channel.h"

namespace left::aggregator::aggregatorUnit {

using RecordsChan = utils::Chan<model::RecordsPtr>;
using WriteChan = utils::Chan<model::GoWrite>;
using PublishResult = std::function<void(const model::GoWriteResult&)>;

class AggregatorUnit {
 public:
  // The process-wide cache; results go to WriteResultEventBus.
  AggregatorUnit();
  explicit AggregatorUnit(leftcache::ICache& cache, PublishResult publish = nullptr);
  // Stops and joins the unit's tasks.
  ~AggregatorUnit();
  AggregatorUnit(const AggregatorUnit&) = delete;
  AggregatorUnit& operator=(const AggregatorUnit&) = delete;

  // One rule object per key with rows, in key order; unknown keys are
  // logged. Start-up only, before any task starts.
  void SetTask(const leftdb::aggregatorSets::AggregatorConfig& sets);
  // The stage is present when not empty.
  const std::vector<std::shared_ptr<IAggregator>>& RunningAggregators() const { return runningAggregators_; }

  // Starts the read task: every list from `in` gets its aggregated records
  // appended and goes to `out` (waiting while `out` is full).
  void StartReadRecordsProcess(std::stop_token ctx, std::shared_ptr<RecordsChan> in, std::shared_ptr<RecordsChan> out);
  // Starts the write task: writes named "Aggregator" are answered here, all
  // others go on to `out` unchanged.
  void StartWriteRecordsProcess(std::stop_token ctx, std::shared_ptr<WriteChan> in, std::shared_ptr<WriteChan> out);

  // One read batch as the read task takes it: a failing batch is recorded
  // and goes on without its aggregates (the readings themselves are sound).
  model::RecordsPtr ReadStep(const model::RecordsPtr& batch);
  // One write as the write task takes it: true when it goes on; false when
  // it was answered here or its handling failed (recorded).
  bool WriteStep(const model::GoWrite& write);

  // One read batch through every rule: a new, extended list; the input
  // itself when no rule runs.
  model::RecordsPtr ProcessRead(const model::RecordsPtr& batch);
  // True when the write was answered here; false when it goes on.
  bool ProcessWrite(const model::GoWrite& write);

 private:
  leftcache::ICache& cache_;
  PublishResult publish_;
  RunningValues running_;
  std::vector<std::shared_ptr<IAggregator>> runningAggregators_;
  std::vector<std::jthread> tasks_;
};

}  // namespace left::aggregator::aggregatorUnit
