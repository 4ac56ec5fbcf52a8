// The storages of the "RDB" output: their contract, their registry by kind,
// and the storing engine that every kind runs the same way.
//
// A storage kind derives from `Storage` and supplies three operations: the
// connection at start (`Connect`), the watchdog's check (`CheckConnection`,
// every 5 s) and the write of one batch (`commitRecords`). The engine does
// the rest: it reads the storage's points, runs the storing mode of the row
// (timer, clock, changed, collect), holds the kind's commit lock around each
// write and logs the outcome.
//
// Threads: per storage a fixed number whatever the number of points: the
// timer mode and the watchdog are periodic calls on the shared runtime, the
// clock mode one task, the changed and collect modes two (one takes each bus
// batch at once into the storage's bounded queue, one writes from it in
// order). Database calls never run on the event loop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "eventbus/subscription.h"
#include "logger/logger.h"
#include "model/model.h"
#include "right/outputs/rdb/infos/infos.h"
#include "right/outputs/rdb/infos/log.h"
#include "utils/error.h"
#include "utils/every.h"
#include "utils/registry.h"
#include "utils/sqldb/sqldb.h"

namespace right::outputs::rdb {

using utils::Error;

class IStorage {
 public:
  virtual ~IStorage() = default;
  // Starts the storage's tasks; they end when `ctx` stops.
  virtual Error Start(std::stop_token ctx, std::shared_ptr<utils::sqldb::DB> db, const infos::StorageConfig& cfg) = 0;
};

using StoragePtr = std::unique_ptr<IStorage>;
using Creator = std::function<StoragePtr()>;

// The storage registry: kind key -> creator.
utils::Registry<Creator>& RdbPlugins();
void Add(const std::string& key, Creator creator);

// How the kinds of one family differ in the engine's behaviour.
struct Family {
  // SQL kinds: no collect task (an error line instead), "current has no
  // records to store" for a bus batch without listed tags, the success line
  // after every write, "execute commit occur error %v" (others ": %v").
  bool sql = false;
  // The commit lock: one per family of kinds.
  std::mutex* commit_lock = nullptr;
};
// The commit lock shared by the three SQL kinds.
std::mutex& SqlCommitLock();

// Engine settings a row may give in its `connectionJson` (all optional):
// {"queueSize": batches held for the changed and collect modes (1000)}.
struct EngineSettings {
  size_t queue_size = 1000;
};

// ---- the pure parts of the storing modes --------------------------------

// The timer period from `param`: an unsigned decimal count of seconds; 0
// gives 1. A text that does not read, or a period too large for the clock,
// gives nullopt with the parser's error text in `why` (the caller warns and
// takes 10 s).
std::optional<std::chrono::seconds> ParseTimerPeriod(const std::string& param, std::string* why);

// The clock hour list from `param` ("[8,12]"): blanks around each number are
// trimmed, double quotes dropped; a piece that is no number is logged at
// WARNING and skipped. Fails with "data storage clock but not set time" (also
// logged) when the text is too short or lacks a bracket, and with "data
// storage clock but not set validate time" when no hour is left. Sorted.
Error ParseClockHours(const std::string& param, std::vector<int>& hours);

// The delay from the local time `now` to the next run: the first hour of
// `hours` (sorted) after the current hour, else the first one the next day,
// on the whole hour. Hours outside 0-23 count by the same arithmetic (30 at
// 10:00 is 06:00 the next day); the delay is always positive.
std::chrono::seconds nextTimerDuration(const std::vector<int>& hours, const std::tm& now);

// ---- the engine ---------------------------------------------------------

class Storage : public IStorage {
 public:
  ~Storage() override;
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  // Ends every task of the storage (the process never does; tests do).
  // Waits for a write that is running. A kind calls it first thing in its
  // destructor, so no task calls into a half-destroyed object.
  void Stop();
  bool Online() const { return connStatus_.load(); }

 protected:
  Storage(std::string key, Family family);

  // The common start, after the kind has taken its settings from the row:
  // the points, the storing task of the row's pattern, the first connection
  // and the watchdog.
  Error buildCrontab(std::stop_token ctx, std::shared_ptr<utils::sqldb::DB> db);

  // The first connection at start; false when it failed (the engine logs
  // "open remote database connection failed,DSN : %s").
  virtual bool Connect() = 0;
  // The watchdog's check, every 5 s.
  virtual void CheckConnection() = 0;
  // Writes one batch; runs with the family's commit lock held.
  virtual Error commitRecords(const model::Records& batch) = 0;
  // The connection text as it may be logged.
  virtual std::string MaskedConnection() const = 0;
  // The points to store; by default those of `right_rdb_point` under the key.
  virtual std::vector<std::string> ReadPoints(utils::sqldb::DB& db);

  std::string key_;
  infos::StorageConfig storageInfo_;
  EngineSettings settings_;
  std::atomic<bool> connStatus_{false};

 private:
  class BatchQueue;

  void TimerMode(std::vector<std::string> points, std::chrono::seconds period);
  void ClockMode(std::vector<std::string> points, std::vector<int> hours);
  void BusMode(std::vector<std::string> points, bool collect);
  // Reads the listed tags from the cache and writes them (timer and clock).
  void StoreFromCache(const std::vector<std::string>& points);
  // Writes one batch if online, under the commit lock, with the outcome lines.
  void Store(const model::Records& batch, bool from_bus);

  Family family_;
  std::stop_source own_stop_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> ctx_cb_;
  std::shared_ptr<BatchQueue> queue_;
  eventbus::Subscription in_;  // the bus batches into queue_
  std::unique_ptr<std::stop_callback<std::function<void()>>> in_end_;
  std::vector<std::jthread> tasks_;
  utils::EveryHandle timer_;
  utils::EveryHandle watchdog_;
};

// The watchdog period.
inline constexpr std::chrono::seconds kWatchdogPeriod{5};

}  // namespace right::outputs::rdb
