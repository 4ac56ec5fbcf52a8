/*
 * Runs the configured aggregator rules over read batches and answers writes addressed to input
 * "Aggregator", which reset aggregates. SetTask builds one rule object per known key. ReadStep
 * copies each batch and runs every rule on the copy while holding the running-values lock.
 * WriteStep stores each reset's integer part both in the cache and as the running value, then
 * publishes one result per item. Both steps run under RunGuarded, so a throwing rule is recorded
 * instead of stopping the pipeline.
 */
#include "left/aggregator/aggregatorUnit/aggregatorUnit.h"

#include "eventbus/eventbus.h"
#include "utils/task.h"

namespace left::aggregator::aggregatorUnit {

AggregatorUnit::AggregatorUnit(leftcache::ICache& cache, PublishResult publish)
    : cache_(cache), publish_(std::move(publish)), running_(cache) {
  // Without a publisher, results go to the write-result event bus.
  if (!publish_) publish_ = [](const model::GoWriteResult& r) { eventbus::PublishWriteResult(r); };
}

void AggregatorUnit::SetTask(const leftdb::aggregatorSets::AggregatorConfig& sets) {
  for (const auto& [key, rows] : sets) {
    Creator creator = AggregatorProviders().Lookup(key);
    // An empty creator means the key is unknown; a configuration with only unknown keys leaves the
    // stage absent.
    if (!creator) {
      Log().Errorf("aggregator plugin [%s] not found in packages", key);
      continue;
    }
    std::shared_ptr<IAggregator> a = creator();
    a->SetTask(rows);
    runningAggregators_.push_back(std::move(a));
  }
}

model::RecordsPtr AggregatorUnit::ApplyRules(const model::RecordsPtr& batch) {
  if (runningAggregators_.empty() || !batch) return batch;
  // The copy leaves the caller's batch unchanged, so it can still be passed on if a rule throws.
  model::Records records = *batch;
  {
    std::lock_guard lk(running_.Mutex());
    for (auto& a : runningAggregators_) a->ApplyRead(records, running_);
  }
  return model::MakeRecords(std::move(records));
}

bool AggregatorUnit::Answer(const model::GoWrite& write) {
  // With no rule running, "Aggregator" writes fall through to the inputs.
  if (runningAggregators_.empty() || write.Name != "Aggregator") return false;
  std::vector<model::GoWriteResult> results;
  results.reserve(write.WriteItems.size());
  {
    // The cache and the running value change together, so a reset is never
    // lost between two read batches.
    std::lock_guard lk(running_.Mutex());
    for (const auto& item : write.WriteItems) {
      int64_t v = 0;
      // Text such as "abc" gives a failed result and stores nothing.
      if (!ParseIntPart(item.TagValue, v)) {
        results.push_back(model::ResultOf(item, false));
        continue;
      }
      std::string text = std::to_string(v);
      cache_.InsertCache(model::Records{{item.TagId, model::QUALITY_GOOD, text, NowSeconds()}});
      running_.Set(item.TagId, std::move(text));
      results.push_back(model::ResultOf(item, true));
    }
  }
  // Results are published after the lock is released, so the callbacks run outside the locked
  // section.
  for (const auto& r : results) publish_(r);
  return true;
}

model::RecordsPtr AggregatorUnit::ReadStep(const model::RecordsPtr& batch) {
  // Starts as the input, which is what is returned when the rules throw.
  model::RecordsPtr done = batch;
  utils::RunGuarded("aggregator-read", [&] { done = ApplyRules(batch); });
  return done;
}

bool AggregatorUnit::WriteStep(const model::GoWrite& write) {
  bool answered = false;
  if (!utils::RunGuarded("aggregator-write", [&] { answered = Answer(write); })) return false;
  // Inverted: true means the write continues down the pipeline, so both an answered write and a
  // failed one stop here.
  return !answered;
}

}  // namespace left::aggregator::aggregatorUnit
