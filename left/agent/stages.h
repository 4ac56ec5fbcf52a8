// The processor and aggregator units as optional stages of the collection
// pipelines.
#pragma once

#include <memory>
#include <stop_token>

#include "left/agent/collector.h"
#include "left/aggregator/aggregatorUnit/aggregatorUnit.h"
#include "left/processors/processorUnit/processorUnit.h"
#include "leftcache/leftcache.h"

namespace left::agent {

// The processor stage: every processor whose configuration provider gives a
// value; present when at least one runs.
class ProcessorStage : public IStage {
 public:
  // Asks every key of the provider registry for its configuration; a key
  // whose reader fails or gives nothing is skipped (the reader logs).
  void Dispatch(utils::sqldb::DB& db) override;
  bool Present() const override { return !unit_.RunningProcessors().empty(); }
  model::RecordsPtr Read(const model::RecordsPtr& batch) override { return unit_.ReadStep(batch); }
  bool Write(model::GoWrite& write) override { return unit_.WriteStep(write); }
  void WriteResultProcess(WriteResults& results) override { unit_.WriteResultProcess(results); }

  processors::processorUnit::ProcessorUnit& Unit() { return unit_; }

 private:
  processors::processorUnit::ProcessorUnit unit_;
};

// The aggregator stage: the rules of table left_middleware_aggregator;
// present when at least one rule runs.
class AggregatorStage : public IStage {
 public:
  // The process-wide cache and registry; results on WriteResultEventBus.
  AggregatorStage();
  // `cache` and `registry` must outlive the stage.
  AggregatorStage(leftcache::ICache& cache, leftcache::IStructure& registry,
                  aggregator::aggregatorUnit::PublishResult publish = nullptr);

  // Registers the aggregated tags and hands the rules to the unit, whatever
  // the reader gave (nothing on a failed query).
  void Dispatch(utils::sqldb::DB& db) override;
  bool Present() const override { return !unit_.RunningAggregators().empty(); }
  model::RecordsPtr Read(const model::RecordsPtr& batch) override { return unit_.ReadStep(batch); }
  bool Write(model::GoWrite& write) override { return unit_.WriteStep(write); }

  aggregator::aggregatorUnit::AggregatorUnit& Unit() { return unit_; }

 private:
  leftcache::IStructure& registry_;
  aggregator::aggregatorUnit::AggregatorUnit unit_;
};

}  // namespace left::agent
