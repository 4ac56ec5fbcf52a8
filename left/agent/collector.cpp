#include "left/agent/collector.h"

#include "left/leftdb/alarmHandlerSets/alarmHandlerSets.h"
#include "left/leftdb/handlerSets/handlersDB/handlersDB.h"
#include "left/leftdb/inputsSets/inputsSets.h"
#include "utils/runtime.h"
#include "utils/task.h"

namespace left::agent {

Collector::Collector(Wiring wiring, std::shared_ptr<IStage> processors, std::shared_ptr<IStage> aggregators)
    : processors_(std::move(processors)), aggregators_(std::move(aggregators)), wiring_(std::move(wiring)) {
  inputs_.SetHandOver(handOver_);
}

Collector::~Collector() {
  // No batch is carried, and no list goes through the hooks, once the
  // collector is gone.
  handOver_->Close();
  {
    std::lock_guard lk(results_->mu);
    results_->ended = true;
  }
  results_->lane.Drain();
}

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
    // The tasks are moved on: one of a large configuration is megabytes.
    for (auto& p : leftdb::inputsSets::GetProtocols(db, *wiring_.registry)) {
      inputs_.SetTask(p.Name, std::move(p.Task), p.DllName);
    }
  }

  if (processors_) processors_->Dispatch(db);
  if (aggregators_) aggregators_->Dispatch(db);
}

void Collector::driverLaunch() { inputs_.DriverLaunch(); }

void Collector::writeResultPipeline(std::stop_token ctx) {
  std::weak_ptr<ResultLane> weak = results_;
  resultsEnd_.emplace(ctx, std::function<void()>([weak] {
                        if (auto h = weak.lock()) {
                          std::lock_guard lk(h->mu);
                          h->ended = true;
                        }
                      }));
  // An input hands its list over without waiting for the hooks. The job is
  // posted under the lock, so that it comes before the collector's last
  // drain or not at all.
  handOver_->SetResultTaker([this, weak](WriteResults list) {
    auto h = weak.lock();
    if (!h) return;
    std::lock_guard lk(h->mu);
    if (h->ended) return;
    h->lane.Post([this, h = h.get(), list = std::move(list)]() mutable {
      {
        std::lock_guard lk(h->mu);
        if (h->ended) return;
      }
      carryResults(list);
    });
  });
  inputs_.StartWriteResultProducer(ctx);
}

// A failure on one list leaves a panic record named after the lane, and the
// lists after it go on.
void Collector::carryResults(WriteResults& list) {
  if (HasProcessors()) processors_->WriteResultProcess(list);
  for (const auto& r : list) eventbus::PublishWriteResult(r);
}

void Collector::writePipeline(std::stop_token ctx) {
  std::vector<IStage*> stages;
  if (HasAggregators()) stages.push_back(aggregators_.get());
  if (HasProcessors()) stages.push_back(processors_.get());
  // One item list through the converter and the stages to the inputs.
  auto carry = [this, ctx, stages](const model::WriteItemsPtr& items) {
    if (!items || ctx.stop_requested()) return;
    std::vector<model::GoWrite> writes;
    // One bad list leaves a panic record; the pipeline goes on.
    if (!utils::RunGuarded("write convert", [&] { writes = wiring_.convertWrites(*items); })) return;
    for (auto& w : writes) {
      bool goes_on = true;
      for (IStage* s : stages) {
        if (!(goes_on = s->Write(w))) break;
      }
      if (goes_on) inputs_.HandleWrite(w);
    }
  };
  // From here on writes published on the bus reach the inputs, on the
  // subscription's delivery task; it holds a hop's worth of lists while a
  // write runs.
  if (wiring_.convertWrites && wiring_.subscribeWriteFunction) {
    writeSub_ = wiring_.subscribeWriteFunction(carry, kQueueSize, "write pipeline");
  }
}

void Collector::readPipeline(std::stop_token ctx) {
  alarmHandlers_.StartAlarmHandlers(ctx);
  handlers_.StartLeftHandlers(ctx);
  std::vector<IStage*> stages;
  if (HasProcessors()) stages.push_back(processors_.get());
  if (HasAggregators()) stages.push_back(aggregators_.get());
  // The stages and the cache never wait: a batch may go through on the
  // thread that hands it over (see inputs::HandOver::TryRead).
  handOver_->SetReader([this, stages](const model::RecordsPtr& in) {
    utils::RunGuarded("read pipeline", [&] {
      model::RecordsPtr batch = in;
      for (IStage* s : stages) {
        if (!(batch = s->Read(batch))) return;
      }
      // One bad batch leaves a panic record; the pipeline goes on.
      if (wiring_.toCache) utils::RunGuarded("cache consumer", [&] { wiring_.toCache(batch); });
    });
  });
  tasks_.push_back(utils::Go("read pipeline", [ctx, h = handOver_] { h->Run(ctx); }));
  inputs_.StartReadRecordsProducer(ctx);
}

}  // namespace left::agent
