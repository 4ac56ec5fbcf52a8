// The collection-side holder and its three pipelines. A pipeline stage that
// has nothing configured is left out and its neighbours are joined directly:
//
//   read:         inputs -> processors -> aggregators -> cache
//   write:        WriteEventBus -> converter -> aggregators -> processors -> inputs
//   write result: inputs -> processors' hooks -> WriteResultEventBus
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include "eventbus/eventbus.h"
#include "left/alarmhandlers/alarmHandlersUnit/alarmHandlersUnit.h"
#include "left/handlers/leftHandlersUnit/leftHandlersUnit.h"
#include "left/inputs/inputUnit/inputUnit.h"
#include "leftcache/leftcache.h"
#include "model/model.h"
#include "utils/channel.h"
#include "utils/sqldb/sqldb.h"

namespace left::agent {

using RecordsChan = utils::Chan<model::RecordsPtr>;
using WriteChan = utils::Chan<model::GoWrite>;
using WriteListChan = eventbus::WriteChannel;
using WriteResults = std::vector<model::GoWriteResult>;
using WriteResultChan = utils::Chan<WriteResults>;

// Every hop between stages holds this many batches before its sender waits.
constexpr size_t kQueueSize = 10;

// One optional stage of the read and write pipelines (processors,
// aggregators).
class IStage {
 public:
  virtual ~IStage() = default;
  // Reads the stage's configuration and keeps it.
  virtual void Dispatch(utils::sqldb::DB& db) = 0;
  // True when the stage has something configured.
  virtual bool Present() const = 0;
  virtual void StartRead(std::stop_token ctx, std::shared_ptr<RecordsChan> in, std::shared_ptr<RecordsChan> out) = 0;
  virtual void StartWrite(std::stop_token ctx, std::shared_ptr<WriteChan> in, std::shared_ptr<WriteChan> out) = 0;
  // The write-result hook, changing results in place.
  virtual void WriteResultProcess(WriteResults&) {}
};

// What the pipelines reach outside the collection side.
struct Wiring {
  // Where the input reader registers devices and tags.
  leftcache::IStructure* registry = nullptr;
  // Starts the cache's consumer task on the last read queue.
  std::function<void(std::shared_ptr<RecordsChan>)> linkCache;
  // Starts the write converter: item lists in, one write per input out.
  std::function<std::jthread(std::stop_token, std::shared_ptr<WriteListChan>, std::shared_ptr<WriteChan>)>
      startWriteConvert;
  // Subscribes the converter's input to WriteEventBus.
  std::function<void(std::shared_ptr<WriteListChan>)> subscribeWrites = [](std::shared_ptr<WriteListChan> ch) {
    eventbus::SubscribeWriteChannel(ch);
  };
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
  // The first read queue (what inputs hand over to), once built.
  std::shared_ptr<RecordsChan> ReadHead() const { return readHead_; }

 private:
  bool HasProcessors() const { return processors_ && processors_->Present(); }
  bool HasAggregators() const { return aggregators_ && aggregators_->Present(); }

  // Holder fields in the order the system names them.
  inputs::inputUnit::InputUnit inputs_;
  std::shared_ptr<IStage> processors_;
  handlers::leftHandlersUnit::LeftHandlerUnit handlers_;
  alarmhandlers::alarmHandlersUnit::AlarmHandlerUnit alarmHandlers_;
  std::shared_ptr<IStage> aggregators_;

  Wiring wiring_;
  std::shared_ptr<RecordsChan> readHead_;
  std::vector<std::jthread> tasks_;
};

}  // namespace left::agent
