// The input plug-in contracts, the registry of input creators and the
// hand-over through which every input delivers readings and write results to
// the collection pipelines.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "model/model.h"
#include "utils/error.h"
#include "utils/spin.h"

namespace left::inputs {

// An operation's failure text; nullopt when it succeeded.
using utils::Error;

using WriteResults = std::vector<model::GoWriteResult>;

// The hand-over from the inputs to the collection pipelines: every batch of
// readings and every list of write results an input delivers passes here.
// The collector owns one and the input unit gives it to every input it
// starts.
//
// Batches are carried through the read pipeline one at a time by Run's task
// in the order they were handed over, so the batches of one producer keep
// their order; producers never wait on each other, only while `capacity`
// batches wait to be carried. A batch handed over with TryRead that finds
// nothing waiting before it and nothing being carried goes through on the
// thread that hands it over (no wake-up of the task), in its turn.
class HandOver {
 public:
  // Carries one batch through the read pipeline; never waits long.
  using Reader = std::function<void(const model::RecordsPtr&)>;
  // Takes one list of write results on the thread that hands it over; never
  // waits long.
  using ResultTaker = std::function<void(WriteResults)>;

  explicit HandOver(size_t capacity);
  // Close first when Run's task or an input may still be in a call.
  ~HandOver() = default;
  HandOver(const HandOver&) = delete;
  HandOver& operator=(const HandOver&) = delete;

  // Set before the inputs that use them start.
  void SetReader(Reader fn);
  void SetResultTaker(ResultTaker fn);

  // Hands one batch over; waits while `capacity` batches wait. Before the
  // reader is set (an input may answer a write with a reading before the read
  // path exists) up to `capacity` batches wait for it without a wait here; one
  // more, or one handed over after Close, is dropped with a warning.
  void Read(model::RecordsPtr batch);
  void Read(model::Records batch);
  // The same only when it needs no wait: the batch goes through on this
  // thread (see above) or waits with room to spare. False (nothing handed
  // over) otherwise, and when the hand-over is closed.
  bool TryRead(const model::RecordsPtr& batch);
  // Hands write outcomes to the write-result pipeline; dropped with a warning
  // before its taker is set.
  void Results(WriteResults results);

  // Carries the waiting batches, one at a time and in order, until `st` is
  // stopped or Close is called; batches still waiting then are dropped.
  void Run(std::stop_token st);
  // Wakes every producer waiting for room and drops what they hand over
  // from now on; waits for a batch carried on another thread.
  void Close();

  // Batches waiting to be carried (not those being carried).
  size_t Waiting() const;
  // Nothing waits and nothing is carried: a TryRead now goes through on its
  // own thread.
  bool Idle() const;

 private:
  // Carries `batch` on this thread, holding the turn; `lk` is held on entry
  // and on return.
  void CarryHere(std::unique_lock<std::mutex>& lk, const model::RecordsPtr& batch);
  // Wakes Run's task when it sleeps, nothing is carried and a reader is set
  // (before it is, batches only wait); called with mu_ held.
  void WakeRun();

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable work_;   // Run's task: batches wait, or the end
  std::condition_variable room_;   // producers: room, or the end
  std::condition_variable idle_;   // Close: the turn is free
  std::deque<model::RecordsPtr> waiting_;
  // waiting_.size(), for Run's look before it sleeps (see utils/spin.h).
  std::atomic<size_t> queued_{0};
  utils::SpinGate gate_;
  std::shared_ptr<const Reader> reader_;
  std::shared_ptr<const ResultTaker> results_;
  bool carrying_ = false;  // a thread holds the turn
  bool runSleeps_ = false;
  size_t roomWaiters_ = 0;
  bool closed_ = false;
};

// Inputs receive the hand-over of the unit that starts them. An input hands
// its readings and write outcomes over through these, from any thread.
class IHandsOver {
 public:
  // Set by the input unit before the input is write-enabled or started; the
  // hand-over outlives the input's run.
  void SetHandOver(std::shared_ptr<HandOver> h) { handOver_ = std::move(h); }
  const std::shared_ptr<HandOver>& Out() const { return handOver_; }

 protected:
  ~IHandsOver() = default;
  void ReadStructCallback(model::RecordsPtr records) const;
  void ReadStructCallback(model::Records records) const;
  bool TryReadStructCallback(const model::RecordsPtr& records) const;
  void WriteStructCallback(WriteResults results) const;

 private:
  std::shared_ptr<HandOver> handOver_;
};

// Every input.
class IInputPlugin : public IHandsOver {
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
  // through the hand-over (WriteStructCallback or the driver-library write
  // callback).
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

// One failed result per item, in item order.
WriteResults FailedResults(const std::vector<model::GoWriteItem>& items);
// Publishes each result on WriteResultEventBus, in order.
void PublishResults(const WriteResults& results);

// The package logger, module "inputs".
const logger::Logger& Log();

}  // namespace left::inputs
