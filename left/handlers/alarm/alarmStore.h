// The alarm history file "alarm.db": every published alarm and recovery is
// appended to its table AEHistory. A periodic check raises a full flag when
// the file has grown past 5 MiB or the disk is nearly full; while it is up,
// each new row is paid for by deleting the oldest one. A file that is not a
// SQLite database is deleted and created anew.
//
// Appends run on the store's own task, in order and several rows per
// transaction, so a burst of alarms never holds up the engine. A row counts
// as stored ("event store success") only once its transaction committed.
// When the file cannot be written for a while (another process reads it
// inside a long transaction, the disk is full, the file is read-only or
// gives I/O errors) the transaction is rolled back, so that readers get in,
// and the same rows are written again after a pause; meanwhile at most
// `maxWaiting` alarms wait, and the oldest beyond that are dropped with an
// ERROR that counts them. An alarm that fails on its own (a constraint, a
// value SQLite refuses) is dropped alone with an ERROR; the rows around it
// are written. A file that cannot be opened (at start, or when a damaged
// file was replaced) is treated the same way: its alarms wait, and the open
// is tried again after each pause. Errors of the file that repeat (cannot
// be opened, cannot be written) are logged once a period, with the count of
// the lines left out.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "logger/ratelimit.h"
#include "model/model.h"
#include "utils/every.h"
#include "utils/sqldb/sqldb.h"

namespace left::handlers::alarm {

// What the SQLite result code of a failed append (primary or extended: only
// its low byte counts) says about the alarm.
enum class AppendFault {
  // The file cannot be written now (busy, locked, full, I/O error,
  // read-only, cannot be opened): the rows wait and are written again.
  File,
  // The file is not a SQLite database: it is replaced by a new one.
  NotADatabase,
  // The alarm itself cannot be written (a constraint, a mismatch, too big,
  // any other code): it alone is dropped.
  Row,
};
AppendFault ClassifyAppendError(int code);

class alarmStoreManager {
 public:
  // The file's size limit in MiB and the period of the check.
  static constexpr int64_t kLimitMiB = 5;
  static constexpr std::chrono::milliseconds kCheckPeriod{60000};

  struct Limits {
    // How long one statement waits for a lock held by another connection.
    std::chrono::milliseconds busyTimeout{10000};
    // The pause before rows that could not be committed are written again.
    std::chrono::milliseconds retryPause{1000};
    // Alarms that may wait for the file; beyond that the oldest go.
    size_t maxWaiting = 10000;
    // Errors of the file that repeat are logged at most once this period.
    std::chrono::milliseconds logPeriod{10000};
    // The clock of that period; empty for the steady clock (tests set it).
    std::function<std::chrono::steady_clock::time_point()> clock{};
  };

  // "alarm.db" in the directory chosen from the command line at Start.
  alarmStoreManager() : alarmStoreManager(std::string(), Limits{}) { fixedPath_ = false; }
  // The file at `path` (tests, with their own limits).
  explicit alarmStoreManager(std::string path) : alarmStoreManager(std::move(path), Limits{}) {}
  alarmStoreManager(std::string path, Limits limits);
  ~alarmStoreManager() { Stop(); }
  alarmStoreManager(const alarmStoreManager&) = delete;
  alarmStoreManager& operator=(const alarmStoreManager&) = delete;

  // Chooses the location, opens the file, starts the periodic check and the
  // writer task. Both end when `ctx` does or at Stop.
  void Start(std::stop_token ctx, std::chrono::milliseconds checkPeriod = kCheckPeriod);
  // Queues one alarm for the file; returns at once.
  void AlarmStore(const model::AlarmHistory& alarm);
  // Ends the check, writes what is queued and closes the file; when the
  // file cannot be written then, what waits is lost (an ERROR counts it).
  void Stop();

  // The periodic check, run now.
  void Check();
  // Waits until every alarm queued so far has been handled (tests, bench).
  void Flush();
  const std::string& Path() const { return filePath; }
  bool LimitSpace() const { return limitSpace.load(); }

 private:
  // Opens the file and creates the table; false (the error logged, no
  // connection kept) when the file cannot be used now.
  bool initStoreHistory();
  // Logs an error of the file; one that says the file cannot be written now
  // goes through `fileFailed_`.
  void logFileError(const std::string& text, int code);
  void writerLoop(std::stop_token st);
  // What became of one row: Later means the file could not be written (an
  // error of the file) and the whole batch is to be written again after a
  // pause; Replaced, that a damaged file was replaced by a new one.
  enum class Append { Stored, Failed, Later, Replaced };
  // Appends `batch` in one transaction; false when the file could not be
  // opened or the transaction could not be committed, and the rows left in
  // `batch` are to be written again. A row
  // that fails on its own is dropped from `batch` (its error is logged).
  bool writeBatch(std::deque<model::AlarmHistory>& batch);
  // One row inside the open transaction.
  Append appendOne(const model::AlarmHistory& a);
  // Puts rows that could not be written back in front of the queue and
  // drops the oldest beyond `maxWaiting`.
  void requeue(std::deque<model::AlarmHistory>& batch, size_t taken);
  // Drops the oldest alarms beyond `maxWaiting` (`mu_` held).
  void dropOldestLocked();
  // Logs the alarms dropped since the last report.
  void reportDropped();

  // Fields of the store in the order the system names them.
  std::atomic<bool> limitSpace{false};
  std::string filePath;
  std::shared_ptr<utils::sqldb::DB> storeDb;  // only the writer task uses it once started
  utils::EveryHandle stop;

  bool fixedPath_ = false;
  Limits limits_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<model::AlarmHistory> queue_;
  uint64_t queued_ = 0;   // alarms queued so far
  uint64_t handled_ = 0;  // alarms written (or failed, or dropped) so far
  uint64_t dropped_ = 0;  // alarms dropped since the last report
  bool writing_ = false;  // the writer task runs
  std::condition_variable flushed_;
  // Repeated errors of the file: cannot be opened, cannot be written now.
  logger::RateLimited openFailed_;
  logger::RateLimited fileFailed_;
  std::jthread writer_;
};

}  // namespace left::handlers::alarm
