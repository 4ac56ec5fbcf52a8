// The alarm history file "alarm.db": every published alarm and recovery is
// appended to its table AEHistory. A periodic check raises a full flag when
// the file has grown past 5 MiB or the disk is nearly full; while it is up,
// each new row is paid for by deleting the oldest one. A file that is not a
// SQLite database is deleted and created anew.
//
// Appends run on the store's own task, in order and several rows per
// transaction, so a burst of alarms never holds up the engine: the store
// never drops a row, it only falls behind and catches up.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "model/model.h"
#include "utils/every.h"
#include "utils/sqldb/sqldb.h"

namespace left::handlers::alarm {

class alarmStoreManager {
 public:
  // The file's size limit in MiB and the period of the check.
  static constexpr int64_t kLimitMiB = 5;
  static constexpr std::chrono::milliseconds kCheckPeriod{60000};

  // "alarm.db" in the directory chosen from the command line at Start.
  alarmStoreManager() = default;
  // The file at `path` (tests).
  explicit alarmStoreManager(std::string path) : filePath(std::move(path)), fixedPath_(true) {}
  ~alarmStoreManager() { Stop(); }
  alarmStoreManager(const alarmStoreManager&) = delete;
  alarmStoreManager& operator=(const alarmStoreManager&) = delete;

  // Chooses the location, opens the file, starts the periodic check and the
  // writer task. Both end when `ctx` does or at Stop.
  void Start(std::stop_token ctx, std::chrono::milliseconds checkPeriod = kCheckPeriod);
  // Queues one alarm for the file; returns at once.
  void AlarmStore(const model::AlarmHistory& alarm);
  // Ends the check, writes what is queued and closes the file.
  void Stop();

  // The periodic check, run now.
  void Check();
  // Waits until every alarm queued so far has been handled (tests, bench).
  void Flush();
  const std::string& Path() const { return filePath; }
  bool LimitSpace() const { return limitSpace.load(); }

 private:
  void initStoreHistory();
  void writerLoop(std::stop_token st);
  // Appends `batch` in one transaction.
  void writeBatch(std::deque<model::AlarmHistory>& batch);
  // One row; true when it was stored.
  bool appendOne(const model::AlarmHistory& a, bool& reopened);

  // Fields of the store in the order the system names them.
  std::atomic<bool> limitSpace{false};
  std::string filePath;
  std::shared_ptr<utils::sqldb::DB> storeDb;  // only the writer task uses it once started
  utils::EveryHandle stop;

  bool fixedPath_ = false;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<model::AlarmHistory> queue_;
  uint64_t queued_ = 0;   // alarms queued so far
  uint64_t handled_ = 0;  // alarms written (or failed) so far
  bool writing_ = false;  // the writer task runs
  std::condition_variable flushed_;
  std::jthread writer_;
};

}  // namespace left::handlers::alarm
