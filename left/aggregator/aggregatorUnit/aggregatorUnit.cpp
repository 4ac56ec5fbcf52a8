#include "left/aggregator/aggregatorUnit/aggregatorUnit.h"

#include "eventbus/eventbus.h"
#include "utils/mergedstop.h"
#include "utils/task.h"

namespace left::aggregator::aggregatorUnit {

AggregatorUnit::AggregatorUnit(leftcache::ICache& cache, PublishResult publish)
    : cache_(cache), publish_(std::move(publish)), running_(cache) {
  if (!publish_) publish_ = [](const model::GoWriteResult& r) { eventbus::PublishWriteResult(r); };
}

AggregatorUnit::~AggregatorUnit() {
  for (auto& t : tasks_) t.request_stop();
  tasks_.clear();
}

void AggregatorUnit::SetTask(const leftdb::aggregatorSets::AggregatorConfig& sets) {
  for (const auto& [key, rows] : sets) {
    Creator creator = AggregatorProviders().Lookup(key);
    if (!creator) {
      Log().Errorf("aggregator plugin [%s] not found in packages", key);
      continue;
    }
    std::shared_ptr<IAggregator> a = creator();
    a->SetTask(rows);
    runningAggregators_.push_back(std::move(a));
  }
}

model::RecordsPtr AggregatorUnit::ProcessRead(const model::RecordsPtr& batch) {
  if (runningAggregators_.empty() || !batch) return batch;
  model::Records records = *batch;
  {
    std::lock_guard lk(running_.Mutex());
    for (auto& a : runningAggregators_) a->ApplyRead(records, running_);
  }
  return model::MakeRecords(std::move(records));
}

bool AggregatorUnit::ProcessWrite(const model::GoWrite& write) {
  if (runningAggregators_.empty() || write.Name != "Aggregator") return false;
  std::vector<model::GoWriteResult> results;
  results.reserve(write.WriteItems.size());
  {
    // The cache and the running value change together, so a reset is never
    // lost between two read batches.
    std::lock_guard lk(running_.Mutex());
    for (const auto& item : write.WriteItems) {
      int64_t v = 0;
      if (!ParseIntPart(item.TagValue, v)) {
        results.push_back({item.TagId, item.TagValue, false});
        continue;
      }
      std::string text = std::to_string(v);
      cache_.InsertCache(model::Records{{item.TagId, model::QUALITY_GOOD, text, NowSeconds()}});
      running_.Set(item.TagId, std::move(text));
      results.push_back({item.TagId, item.TagValue, true});
    }
  }
  for (const auto& r : results) publish_(r);
  return true;
}

model::RecordsPtr AggregatorUnit::ReadStep(const model::RecordsPtr& batch) {
  model::RecordsPtr done = batch;
  utils::RunGuarded("aggregator-read", [&] { done = ProcessRead(batch); });
  return done;
}

bool AggregatorUnit::WriteStep(const model::GoWrite& write) {
  bool answered = false;
  if (!utils::RunGuarded("aggregator-write", [&] { answered = ProcessWrite(write); })) return false;
  return !answered;
}

void AggregatorUnit::StartReadRecordsProcess(std::stop_token ctx, std::shared_ptr<RecordsChan> in,
                                             std::shared_ptr<RecordsChan> out) {
  tasks_.push_back(utils::Go("aggregator-read", [this, ctx, in, out](std::stop_token own) {
    utils::WithMergedStop(ctx, own, [&](std::stop_token st) {
      while (auto batch = in->Recv(st)) {
        if (st.stop_requested()) return;
        model::RecordsPtr done = ReadStep(*batch);
        if (out->Send(std::move(done), st) != utils::SendStatus::Ok) return;
      }
    });
  }));
}

void AggregatorUnit::StartWriteRecordsProcess(std::stop_token ctx, std::shared_ptr<WriteChan> in,
                                              std::shared_ptr<WriteChan> out) {
  tasks_.push_back(utils::Go("aggregator-write", [this, ctx, in, out](std::stop_token own) {
    utils::WithMergedStop(ctx, own, [&](std::stop_token st) {
      while (auto write = in->Recv(st)) {
        if (st.stop_requested()) return;
        if (!WriteStep(*write)) continue;
        if (out->Send(std::move(*write), st) != utils::SendStatus::Ok) return;
      }
    });
  }));
}

}  // namespace left::aggregator::aggregatorUnit
