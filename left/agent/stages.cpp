#include "left/agent/stages.h"

#include <any>
#include <string>

#include "left/aggregator/aggregatorUnit/aggregatorUnit.h"
#include "left/leftdb/aggregatorSets/aggregatorSets.h"
#include "left/leftdb/processorsSets/processorsDB/processorsDB.h"
#include "left/leftdb/processorsSets/processorsSets.h"
#include "left/processors/processorUnit/processorUnit.h"
#include "logger/logger.h"

namespace left::agent {
namespace {

const logger::Logger& Log() {
  static const logger::Logger log("collector");
  return log;
}

class ProcessorStage final : public IStage {
 public:
  void Dispatch(utils::sqldb::DB& db) override {
    for (const auto& entry : leftdb::processorsSets::FilterProvider()) {
      const std::string& key = entry.first;
      std::any sets;
      std::string err;
      if (!leftdb::processorsSets::processorsDB::AcquireSets(db, key, sets, &err)) {
        Log().Errorf("processor %s: %s", key, err);
        continue;
      }
      if (sets.has_value()) unit_.SetTask(key, sets);
    }
  }
  bool Present() const override { return !unit_.RunningProcessors().empty(); }
  void StartRead(std::stop_token ctx, std::shared_ptr<RecordsChan> in, std::shared_ptr<RecordsChan> out) override {
    unit_.StartReadRecordsProcess(ctx, std::move(in), std::move(out));
  }
  void StartWrite(std::stop_token ctx, std::shared_ptr<WriteChan> in, std::shared_ptr<WriteChan> out) override {
    unit_.StartWriteRecordsProcess(ctx, std::move(in), std::move(out));
  }
  void WriteResultProcess(WriteResults& results) override { unit_.WriteResultProcess(results); }

 private:
  processors::processorUnit::ProcessorUnit unit_;
};

class AggregatorStage final : public IStage {
 public:
  explicit AggregatorStage(leftcache::IStructure& registry) : registry_(registry) {}
  void Dispatch(utils::sqldb::DB& db) override {
    if (auto conf = leftdb::aggregatorSets::GetAggregatorConfig(db, registry_)) unit_.SetTask(*conf);
  }
  bool Present() const override { return !unit_.RunningAggregators().empty(); }
  void StartRead(std::stop_token ctx, std::shared_ptr<RecordsChan> in, std::shared_ptr<RecordsChan> out) override {
    unit_.StartReadRecordsProcess(ctx, std::move(in), std::move(out));
  }
  void StartWrite(std::stop_token ctx, std::shared_ptr<WriteChan> in, std::shared_ptr<WriteChan> out) override {
    unit_.StartWriteRecordsProcess(ctx, std::move(in), std::move(out));
  }

 private:
  leftcache::IStructure& registry_;
  aggregator::aggregatorUnit::AggregatorUnit unit_;
};

}  // namespace

std::shared_ptr<IStage> NewProcessorStage() { return std::make_shared<ProcessorStage>(); }
std::shared_ptr<IStage> NewAggregatorStage(leftcache::IStructure& registry) {
  return std::make_shared<AggregatorStage>(registry);
}

}  // namespace left::agent
