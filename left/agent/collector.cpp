#include "left/agent/collector.h"

#include "left/leftdb/alarmHandlerSets/alarmHandlerSets.h"
#include "left/leftdb/handlerSets/handlersDB/handlersDB.h"
#include "left/leftdb/inputsSets/inputsSets.h"
#include "utils/task.h"

namespace left::agent {

Collector::Collector(Wiring wiring, std::shared_ptr<IStage> processors, std::shared_ptr<IStage> aggregators)
    : processors_(std::move(processors)), aggregators_(std::move(aggregators)), wiring_(std::move(wiring)) {}

Collector::~Collector() = default;

void Collector::Start(std::stop_token ctx, utils::sqldb::DB& db) {
  taskDispatch(db);
  driverLaunch();
  writeResultPipeline(ctx);
  writePipeline(ctx);
  readPipeline(ctx);
}

void Collector::taskDispatch(utils::sqldb::DB& db) {
  auto groups = leftdb::alarmHandlerSets::GetAlarmHandlerConfig(db);
  if (!groups.empty()) alarmHandlers_.SetTask(groups);

  for (const auto& key : leftdb::handlerSets::Keys()) {
    auto [conf, err] = leftdb::handlerSets::handlersDB::AcquireSets(db, key);
    if (!err && conf.has_value()) handlers_.SetTask(key, std::move(conf));
  }

  if (wiring_.registry) {
    for (const auto& p : leftdb::inputsSets::GetProtocols(db, *wiring_.registry)) inputs_.SetTask(p.Name, p.Task, p.DllName);
  }

  if (processors_) processors_->Dispatch(db);
  if (aggregators_) aggregators_->Dispatch(db);
}

void Collector::driverLaunch() { inputs_.DriverLaunch(); }

void Collector::writeResultPipeline(std::stop_token ctx) {
  auto results = std::make_shared<WriteResultChan>(0);
  tasks_.push_back(utils::Go("write result", [this, ctx, results] {
    for (;;) {
      auto list = results->Recv(ctx);
      if (!list) return;
      // A failure on one list is recorded and the task goes on: every
      // write-capable input waits on this hand-over.
      utils::RunGuarded("write result", [&] {
        if (HasProcessors()) processors_->WriteResultProcess(*list);
        for (const auto& r : *list) eventbus::PublishWriteResult(r);
      });
    }
  }));
  inputs_.StartWriteResultProducer(ctx, results);
}

void Collector::writePipeline(std::stop_token ctx) {
  auto tail = std::make_shared<WriteChan>(kQueueSize);
  inputs_.StartWriteRecordsConsumer(ctx, tail);
  if (HasProcessors()) {
    auto in = std::make_shared<WriteChan>(kQueueSize);
    processors_->StartWrite(ctx, in, tail);
    tail = in;
  }
  if (HasAggregators()) {
    auto in = std::make_shared<WriteChan>(kQueueSize);
    aggregators_->StartWrite(ctx, in, tail);
    tail = in;
  }
  auto sub = std::make_shared<WriteListChan>(kQueueSize);
  if (wiring_.startWriteConvert) tasks_.push_back(wiring_.startWriteConvert(ctx, sub, tail));
  // From here on writes published on the bus reach the inputs.
  if (wiring_.subscribeWrites) wiring_.subscribeWrites(sub);
}

void Collector::readPipeline(std::stop_token ctx) {
  alarmHandlers_.StartAlarmHandlers(ctx);
  handlers_.StartLeftHandlers(ctx);
  auto head = std::make_shared<RecordsChan>(kQueueSize);
  if (wiring_.linkCache) wiring_.linkCache(head);
  // Each stage starts before the one that feeds it.
  if (HasAggregators()) {
    auto in = std::make_shared<RecordsChan>(kQueueSize);
    aggregators_->StartRead(ctx, in, head);
    head = in;
  }
  if (HasProcessors()) {
    auto in = std::make_shared<RecordsChan>(kQueueSize);
    processors_->StartRead(ctx, in, head);
    head = in;
  }
  readHead_ = head;
  inputs_.StartReadRecordsProducer(ctx, head);
}

}  // namespace left::agent
