// The storages of the "RDB" output: their contract, their registry by kind,
// and the storing engine that every kind runs the same way.
//
// A storage kind derives from `Storage` and supplies three operations: the
// first connection (`Connect`), the watchdog's check (`CheckConnection`,
// every 5 s) and the write of one batch (`commitRecords`). The engine does
// the rest: it reads the storage's points, runs the storing mode of the row
// (timer, clock, changed, collect), holds the kind's commit lock around each
// write and logs the outcome.
//
// Start waits for no database: it sets the storage up and returns, and the
// first connection is the first job of the storage's lane. Until it has
// succeeded the storage is offline, so the writes that come meanwhile (a
// timer run, a queued bus batch) wait behind it in the lane and are dropped
// when it failed, as with any offline storage.
//
// Threads: none of its own per storage. All the blocking work of a storage
// (the first connection, the timer and clock writes, the watchdog's
// reconnects, the writes of the changed and collect modes) runs in the storage's serial lane on the shared
// blocking executor (utils/lane.h), one job at a time and in order; a database
// that never answers holds that lane's one thread and nothing else. The
// periodic calls and the clock's timer run on the event loop; the bus batches
// of the changed and collect modes are taken on the loop into the storage's
// bounded queue. Database calls never run on the event loop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "eventbus/subscription.h"
#include "logger/logger.h"
#include "model/model.h"
#include "right/outputs/rdb/infos/infos.h"
#include "right/outputs/rdb/infos/log.h"
#include "utils/error.h"
#include "utils/every.h"
#include "utils/lane.h"
#include "utils/registry.h"
#include "utils/sqldb/sqldb.h"
#include "utils/walltimer.h"

namespace right::outputs::rdb {

using utils::Error;

class IStorage {
 public:
  virtual ~IStorage() = default;
  // Starts the storage's tasks, without waiting for its database; they end
  // when `ctx` stops.
  virtual Error Start(std::stop_token ctx, std::shared_ptr<utils::sqldb::DB> db, const infos::StorageConfig& cfg) = 0;
};

using StoragePtr = std::unique_ptr<IStorage>;
using Creator = std::function<StoragePtr()>;

// The storage registry: kind key -> creator.
utils::Registry<Creator>& RdbPlugins();
void Add(const std::string& key, Creator creator);

// The commit lock of a family of kinds: one write at a time across all the
// storages of the family, held for the whole write of one batch. Each storage
// has its own connection, so the lock guards no shared state: it keeps the
// family's writes from overlapping. A write that has held it for `patience`
// is taken as stalled (a peer that stopped answering keeps it up to the
// client's time-out, 30 s by default): the next writer then goes ahead beside
// it instead of waiting for that time-out, and the stalled write's release
// no longer counts. So one stalled database never holds up the other
// storages of its family for longer than the patience per write.
class CommitLock {
 public:
  static constexpr std::chrono::milliseconds kPatience{2000};
  explicit CommitLock(std::chrono::milliseconds patience = kPatience) : patience_(patience) {}
  CommitLock(const CommitLock&) = delete;
  CommitLock& operator=(const CommitLock&) = delete;

  // A write's hold of the lock, from construction to destruction.
  class Turn {
   public:
    explicit Turn(CommitLock& lock);
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    // True when this write went ahead beside one that had held the lock
    // for longer than the patience.
    bool Overtook() const { return overtook_; }

   private:
    CommitLock& lock_;
    uint64_t id_ = 0;
    bool overtook_ = false;
  };

  std::chrono::milliseconds Patience() const { return patience_; }

 private:
  const std::chrono::milliseconds patience_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  uint64_t turn_ = 0;  // the id of the turn that holds it
  std::chrono::steady_clock::time_point since_;
};

// How the kinds of one family differ in the engine's behaviour.
struct Family {
  // SQL kinds: no collect task (an error line instead), "current has no
  // records to store" for a bus batch without listed tags, the success line
  // after every write, "execute commit occur error %v" (others ": %v").
  bool sql = false;
  // The commit lock: one per family of kinds.
  CommitLock* commit_lock = nullptr;
};
// The commit lock shared by the three SQL kinds.
CommitLock& SqlCommitLock();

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

  // Ends every task of the storage (the process never does; tests do):
  // no new batch is taken, the periodic calls end, and the storage's lane is
  // drained: a write that is running and the batches already taken into the
  // queue are written first. A first connection that has not begun is
  // skipped; one that runs is waited for (its client's connect time-out
  // bounds it). A kind calls it first thing in its destructor, so no job
  // calls into a half-destroyed object.
  void Stop();
  bool Online() const { return connStatus_.load(); }
  // True from Start until the first connection has been tried (or skipped
  // by a stop).
  bool Connecting() const { return connecting_.load(); }

 protected:
  Storage(std::string key, Family family);

  // The common start, after the kind has taken its settings from the row:
  // the points and the storing task of the row's pattern; then the first
  // connection is posted to the lane, and the watchdog starts once it has
  // ended. Returns without waiting for the database.
  Error buildCrontab(std::stop_token ctx, std::shared_ptr<utils::sqldb::DB> db);

  // The first connection (a job of the lane); false when it failed (the
  // engine logs "open remote database connection failed,DSN : %s").
  virtual bool Connect() = 0;
  // The watchdog's check, every 5 s (in the storage's lane).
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
  // The wall clock of the clock mode (tests; the system clock by default),
  // set before Start.
  utils::WallNow wallNow_;

 private:
  class BatchQueue;

  // Arms the watchdog (from the first connect's job) unless stopped.
  void StartWatchdog();
  void TimerMode(std::vector<std::string> points, std::chrono::seconds period);
  void ClockMode(std::vector<std::string> points, std::vector<int> hours);
  // A clock run is due (on the loop): the write is posted to the lane.
  void ClockTick();
  void BusMode(std::vector<std::string> points, bool collect);
  // Writes the oldest queued batch (a job of the lane) and posts itself
  // again while batches are left.
  void WriteQueued();
  // Reads the listed tags from the cache and writes them (timer and clock).
  void StoreFromCache(const std::vector<std::string>& points);
  // Writes one batch if online, under the commit lock, with the outcome lines.
  void Store(const model::Records& batch, bool from_bus);

  Family family_;
  // Every blocking job of the storage, in order; declared before what posts
  // to it, so it is the last to go.
  utils::Lane lane_;
  std::stop_source own_stop_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> ctx_cb_;
  std::shared_ptr<BatchQueue> queue_;
  eventbus::Subscription in_;  // the bus batches into queue_
  std::unique_ptr<std::stop_callback<std::function<void()>>> in_end_;
  utils::EveryHandle timer_;
  std::atomic<bool> connecting_{false};
  std::mutex watchdog_mu_;  // the handle: armed by a job of the lane, taken by Stop
  utils::EveryHandle watchdog_;
  // clock mode
  std::vector<std::string> clock_points_;
  std::vector<int> clock_hours_;
  std::atomic<bool> clock_queued_{false};  // a clock write waits or runs in the lane
  utils::WallTimer clock_;
};

// The watchdog period.
inline constexpr std::chrono::seconds kWatchdogPeriod{5};

}  // namespace right::outputs::rdb
