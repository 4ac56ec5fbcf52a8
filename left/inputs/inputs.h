// The input plug-in contracts, the registry of input creators and the
// hand-over points through which every input delivers readings and write
// results to the collection pipelines.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "model/model.h"
#include "utils/channel.h"
#include "utils/error.h"

namespace left::inputs {

// An operation's failure text; nullopt when it succeeded.
using utils::Error;

// Every input.
class IInputPlugin {
 public:
  virtual ~IInputPlugin() = default;
  // Takes the input's task document and begins delivering readings.
  virtual Error Start(const std::string& task) = 0;
  virtual void Stop() = 0;
};

// Inputs that accept writes (found with dynamic_cast).
class IInputWritePlugin {
 public:
  virtual ~IInputWritePlugin() = default;
  // From now on report write outcomes.
  virtual void EnableWriteCallBack() = 0;
  // Carries out the writes of one model::GoWrite; outcomes come back later
  // through WriteStructCallback or the driver-library write callback.
  virtual void Write(const std::vector<model::GoWriteItem>& items) = 0;
};

// Inputs backed by a driver library (found with dynamic_cast).
class IDllInputPlugin {
 public:
  virtual ~IDllInputPlugin() = default;
  virtual Error DllDriverLoad(const std::string& library_name) = 0;
};

using Creator = std::function<std::shared_ptr<IInputPlugin>()>;

// The registry: input key -> creator. It only grows.
void Add(const std::string& key, Creator creator);
// The creator under `key`; empty when the key is not registered.
Creator Lookup(const std::string& key);
bool IsRegistered(const std::string& key);

// The queues of the collection side.
using RecordsChannel = utils::Chan<model::RecordsPtr>;
using WriteResults = std::vector<model::GoWriteResult>;
using WriteResultChannel = utils::Chan<WriteResults>;

// Set by InputUnit before any input is write-enabled or started.
void SetReadRecordsCh(std::shared_ptr<RecordsChannel> ch);
void SetWriteResultCh(std::shared_ptr<WriteResultChannel> ch);
// Write results go to this function instead of a queue: it is called on the
// thread that hands them over and must not wait long. Setting a function
// clears the queue, and setting a queue (null too) clears the function.
using WriteResultHandler = std::function<void(WriteResults)>;
void SetWriteResultHandler(WriteResultHandler fn);
std::shared_ptr<RecordsChannel> ReadRecordsCh();
std::shared_ptr<WriteResultChannel> WriteResultCh();

// Hands one batch of readings to the read path under the process-wide
// hand-over lock; blocks while the read queue is full. A batch handed over
// before the read queue is set is dropped with a warning.
void ReadStructCallback(model::Records records);
void ReadStructCallback(model::RecordsPtr records);
// The same only when it needs no wait: the hand-over lock is free and the
// read queue's consumer takes the batch directly (see SetDirectReader) or
// the read queue takes it at once. False (nothing handed over) otherwise,
// and when the read queue is not set or closed.
bool TryReadStructCallback(const model::RecordsPtr& records);

// The read queue's consumer may also take a batch on the thread that hands
// it over with TryReadStructCallback: when every batch queued before it has
// been taken, `fn` is called there instead of queueing (no wake-up of the
// consumer, the order kept). `fn` never waits long. `owner` names who set it,
// so that only the same owner clears it; clearing waits for a call running.
using DirectReader = std::function<void(const model::RecordsPtr&)>;
void SetDirectReader(DirectReader fn, const void* owner);
void ClearDirectReader(const void* owner);
// Held by the read queue's consumer while it takes one batch from the queue
// (received, then processed): batches taken directly wait for it, and it
// for them.
class ReadTurn {
 public:
  ReadTurn();
  ~ReadTurn();
  ReadTurn(const ReadTurn&) = delete;
  ReadTurn& operator=(const ReadTurn&) = delete;
};

// Hands write outcomes to the write-result pipeline, without the lock;
// blocks until the pipeline takes them (a queue), or gives them to its
// function.
void WriteStructCallback(WriteResults results);

// The send primitives; true when the queue was found closed. The read one
// expects the caller to hold the hand-over lock (see ReadLock).
bool safeSendReadRecords(model::RecordsPtr records);
bool safeSendWriteResults(WriteResults results);

// The process-wide hand-over lock of readings.
std::mutex& ReadLock();

// One failed result per item, in item order.
WriteResults FailedResults(const std::vector<model::GoWriteItem>& items);
// Publishes each result on WriteResultEventBus, in order.
void PublishResults(const WriteResults& results);

// The package logger, module "inputs".
const logger::Logger& Log();

}  // namespace left::inputs
