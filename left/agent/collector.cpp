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
  auto sub = std::make_shared<WriteListChan>(kQueueSize);
  std::vector<IStage*> stages;
  if (HasAggregators()) stages.push_back(aggregators_.get());
  if (HasProcessors()) stages.push_back(processors_.get());
  if (wiring_.convertWrites) {
    tasks_.push_back(utils::Go("write pipeline", [this, ctx, sub, stages] {
      while (auto items = sub->Recv(ctx)) {
        if (!*items) continue;
        std::vector<model::GoWrite> writes;
        // One bad list leaves a panic record; the pipeline goes on.
        if (!utils::RunGuarded("write convert", [&] { writes = wiring_.convertWrites(**items); })) continue;
        for (auto& w : writes) {
          bool goes_on = true;
          for (IStage* s : stages) {
            if (!(goes_on = s->Write(w))) break;
          }
          if (goes_on) inputs_.HandleWrite(w);
        }
      }
    }));
  }
  // From here on writes published on the bus reach the inputs.
  if (wiring_.subscribeWrites) wiring_.subscribeWrites(sub);
}

void Collector::readPipeline(std::stop_token ctx) {
  alarmHandlers_.StartAlarmHandlers(ctx);
  handlers_.StartLeftHandlers(ctx);
  std::shared_ptr<RecordsChan> to_cache;
  if (!wiring_.toCache) {
    to_cache = std::make_shared<RecordsChan>(kQueueSize);
    if (wiring_.linkCache) wiring_.linkCache(to_cache);
  }
  std::vector<IStage*> stages;
  if (HasProcessors()) stages.push_back(processors_.get());
  if (HasAggregators()) stages.push_back(aggregators_.get());
  auto head = to_cache;
  if (!stages.empty() || wiring_.toCache) {
    head = std::make_shared<RecordsChan>(kQueueSize);
    tasks_.push_back(utils::Go("read pipeline", [this, ctx, head, to_cache, stages] {
      while (auto b = head->Recv(ctx)) {
        model::RecordsPtr batch = std::move(*b);
        for (IStage* s : stages) {
          if (!(batch = s->Read(batch))) break;
        }
        if (!batch) continue;
        if (wiring_.toCache) {
          // One bad batch leaves a panic record; the pipeline goes on.
          utils::RunGuarded("cache consumer", [&] { wiring_.toCache(batch); });
        } else if (to_cache->Send(std::move(batch), ctx) != utils::SendStatus::Ok) {
          return;
        }
      }
    }));
  }
  readHead_ = head;
  inputs_.StartReadRecordsProducer(ctx, head);
}

}  // namespace left::agent
