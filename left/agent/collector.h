// The collection-side holder and its three pipelines. A pipeline stage that
// has nothing configured is left out:
//
//   read:         inputs -> processors -> aggregators -> cache
//   write:        WriteEventBus -> converter -> aggregators -> processors -> inputs
//   write result: inputs -> processors' hooks -> WriteResultEventBus
//
// The inputs deliver to the collector's hand-over (see inputs::HandOver).
// The read pipeline is one task that takes the waiting batches from it and
// carries each through every stage in order; the write pipeline is the
// delivery task of its WriteEventBus subscription; the write-result
// hand-over runs its lists through the hooks on the worker pool, one at a
// time and in order. Stages are steps, not tasks, so the thread count does
// not grow with the stages configured.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <stop_token>
#include <thread>
#include <vector>

#include "eventbus/eventbus.h"
#include "left/alarmhandlers/alarmHandlersUnit/alarmHandlersUnit.h"
#include "left/handlers/leftHandlersUnit/leftHandlersUnit.h"
#include "left/inputs/inputUnit/inputUnit.h"
#include "leftcache/leftcache.h"
#include "model/model.h"
#include "utils/lane.h"
#include "utils/sqldb/sqldb.h"

namespace left::agent {

using WriteResults = std::vector<model::GoWriteResult>;

// The hand-over holds this many batches, and the write bus this many lists,
// before the sender waits.
constexpr size_t kQueueSize = 10;

// One optional stage of the read and write pipelines (processors,
// aggregators). Its steps run on the pipeline's task, one batch at a time.
class IStage {
 public:
  virtual ~IStage() = default;
  // Reads the stage's configuration and keeps it.
  virtual void Dispatch(utils::sqldb::DB& db) = 0;
  // True when the stage has something configured.
  virtual bool Present() const = 0;
  // One read batch: what goes on, or null to drop the batch.
  virtual model::RecordsPtr Read(const model::RecordsPtr& batch) = 0;
  // One write, changed in place: false when it goes no further (answered
  // by the stage, or dropped).
  virtual bool Write(model::GoWrite& write) = 0;
  // The write-result hook, changing results in place.
  virtual void WriteResultProcess(WriteResults&) {}
};

// What the pipelines reach outside the collection side.
struct Wiring {
  // Where the input reader registers devices and tags.
  leftcache::IStructure* registry = nullptr;
  // Stores one batch in the cache, on the read pipeline's task (or the
  // thread of an input whose batch goes through directly); never waits long.
  std::function<void(const model::RecordsPtr&)> toCache;
  // The write converter: one item list in, one write per input out.
  std::function<std::vector<model::GoWrite>(const model::WriteItemList&)> convertWrites;
  // Subscribes the write pipeline's function to WriteEventBus, with the
  // backlog of a hop and the name of its delivery task (the default).
  std::function<eventbus::Subscription(std::function<void(const model::WriteItemsPtr&)>, size_t,
                                       const std::string&)>
      subscribeWriteFunction = eventbus::SubscribeWrite;
};

class Collector {
 public:
  Collector(Wiring wiring, std::shared_ptr<IStage> processors, std::shared_ptr<IStage> aggregators);
  // The tasks end with the start context: end it first.
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // The whole start-up sequence.
  void Start(std::stop_token ctx, utils::sqldb::DB& db);

  void taskDispatch(utils::sqldb::DB& db);
  void driverLaunch();
  void writeResultPipeline(std::stop_token ctx);
  void writePipeline(std::stop_token ctx);
  void readPipeline(std::stop_token ctx);

  inputs::inputUnit::InputUnit& Inputs() { return inputs_; }
  handlers::leftHandlersUnit::LeftHandlerUnit& Handlers() { return handlers_; }
  alarmhandlers::alarmHandlersUnit::AlarmHandlerUnit& AlarmHandlers() { return alarmHandlers_; }
  // What the inputs deliver to.
  inputs::HandOver& Out() { return *handOver_; }
  const std::shared_ptr<inputs::HandOver>& OutShared() const { return handOver_; }

 private:
  bool HasProcessors() const { return processors_ && processors_->Present(); }
  bool HasAggregators() const { return aggregators_ && aggregators_->Present(); }

  // Holder fields in the order the system names them.
  inputs::inputUnit::InputUnit inputs_;
  std::shared_ptr<IStage> processors_;
  handlers::leftHandlersUnit::LeftHandlerUnit handlers_;
  alarmhandlers::alarmHandlersUnit::AlarmHandlerUnit alarmHandlers_;
  std::shared_ptr<IStage> aggregators_;

  // The write-result hand-over: each list goes through the hooks in a job
  // of its lane, one at a time and in order. `ended` (the start context
  // ended, or the collector is going) drops the lists not carried yet.
  struct ResultLane {
    std::mutex mu;
    bool ended = false;
    utils::Lane lane{"write result", utils::Kind::Core};
  };
  void carryResults(WriteResults& list);

  Wiring wiring_;
  std::shared_ptr<inputs::HandOver> handOver_ = std::make_shared<inputs::HandOver>(kQueueSize);
  std::shared_ptr<ResultLane> results_ = std::make_shared<ResultLane>();
  std::optional<std::stop_callback<std::function<void()>>> resultsEnd_;
  eventbus::Subscription writeSub_;
  std::vector<std::jthread> tasks_;
};

}  // namespace left::agent
