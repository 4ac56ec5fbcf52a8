#include "left/handlers/alarm/alarmStore.h"

#include <sqlite3.h>  // result codes only: the library is reached through utils::sqldb

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "left/handlers/alarm/log.h"
#include "utils/datafile.h"
#include "utils/files.h"
#include "utils/mergedstop.h"
#include "utils/task.h"

namespace left::handlers::alarm {
namespace {

constexpr const char* kFileName = "alarm.db";
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS AEHistory("
    "uid INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,"
    "event VARCHAR(64) NOT NULL,"
    "content TEXT,"
    "type VARCHAR(64) NOT NULL,"
    "tag VARCHAR(64) NOT NULL,"
    "value VARCHAR(64) NULL,"
    "status VARCHAR(64) NULL,"
    "timestamp VARCHAR(64) NOT NULL)";
constexpr const char* kInsert =
    "insert into AEHistory(event,type,tag,value,status,content,timestamp) values(?,?,?,?,?,?,?)";
constexpr const char* kDeleteOldest = "DELETE FROM AEHistory where uid =(select min(uid) from AEHistory)";
// Rows written in one transaction at most.
constexpr size_t kBatchRows = 500;

}  // namespace

AppendFault ClassifyAppendError(int code) {
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
      return AppendFault::File;
    case SQLITE_NOTADB:
      return AppendFault::NotADatabase;
    default:
      return AppendFault::Row;
  }
}

namespace {

std::function<logger::RateLimited::Clock::time_point()> ClockOf(const alarmStoreManager::Limits& limits) {
  if (limits.clock) return limits.clock;
  return [] { return logger::RateLimited::Clock::now(); };
}

}  // namespace

alarmStoreManager::alarmStoreManager(std::string path, Limits limits)
    : filePath(std::move(path)),
      fixedPath_(true),
      limits_(std::move(limits)),
      openFailed_(limits_.logPeriod, ClockOf(limits_)),
      fileFailed_(limits_.logPeriod, ClockOf(limits_)) {}

void alarmStoreManager::Start(std::stop_token ctx, std::chrono::milliseconds checkPeriod) {
  if (!fixedPath_) filePath = utils::DataFilePath(kFileName);
  initStoreHistory();
  {
    std::lock_guard lk(mu_);
    writing_ = true;
  }
  // on the worker pool: the check reads the file's size from the disk
  stop = utils::Every(
      checkPeriod, [this] { Check(); }, "alarm store check", utils::Kind::Core);
  writer_ = utils::Go("alarm store", [this, ctx](std::stop_token own) {
    utils::WithMergedStop(ctx, own, [this](std::stop_token st) { writerLoop(st); });
  });
}

void alarmStoreManager::Check() { limitSpace.store(utils::CheckFileLimit(filePath, kLimitMiB)); }

bool alarmStoreManager::initStoreHistory() {
  std::string err;
  auto db = utils::sqldb::DB::OpenReadWrite(filePath, &err);
  if (!db) {
    // the folder missing, too many open files, ...: tried again later
    openFailed_.Error(Log(), err);
    return false;
  }
  db->Exec("PRAGMA busy_timeout = " + std::to_string(limits_.busyTimeout.count()));
  // A damaged file shows at the first append; a file that cannot be written
  // now would leave the table missing and every alarm refused: tried again.
  if (!db->Exec(kCreateTable, &err) && ClassifyAppendError(db->ErrCode()) == AppendFault::File) {
    openFailed_.Error(Log(), err);
    db->Close();
    return false;
  }
  storeDb = std::move(db);
  return true;
}

void alarmStoreManager::logFileError(const std::string& text, int code) {
  if (ClassifyAppendError(code) == AppendFault::File) {
    fileFailed_.Error(Log(), text);
  } else {
    Log().Error(text);
  }
}

void alarmStoreManager::AlarmStore(const model::AlarmHistory& alarm) {
  {
    std::lock_guard lk(mu_);
    queue_.push_back(alarm);
    ++queued_;
    dropOldestLocked();
  }
  cv_.notify_one();
}

void alarmStoreManager::Flush() {
  std::unique_lock lk(mu_);
  const uint64_t want = queued_;
  flushed_.wait(lk, [&] { return handled_ >= want || !writing_; });
}

void alarmStoreManager::writerLoop(std::stop_token st) {
  for (;;) {
    std::deque<model::AlarmHistory> batch;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, st, [&] { return !queue_.empty(); });
      if (queue_.empty()) break;  // stopped with nothing left to write
      while (!queue_.empty() && batch.size() < kBatchRows) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    const size_t n = batch.size();
    if (writeBatch(batch)) {
      {
        std::lock_guard lk(mu_);
        handled_ += n;
      }
      flushed_.notify_all();
      reportDropped();
      continue;
    }
    if (st.stop_requested()) {
      // Stopping while the file cannot be written: what waits is lost.
      size_t lost = 0;
      {
        std::lock_guard lk(mu_);
        lost = batch.size() + queue_.size();
        handled_ += n + queue_.size();
        queue_.clear();
      }
      reportDropped();
      Log().Errorf("alarm history: %v alarms not stored, %v could not be written", lost, filePath);
      break;
    }
    requeue(batch, n);
    reportDropped();
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, st, limits_.retryPause, [] { return false; });
  }
  std::lock_guard lk(mu_);
  writing_ = false;
  flushed_.notify_all();
}

void alarmStoreManager::requeue(std::deque<model::AlarmHistory>& batch, size_t taken) {
  {
    std::lock_guard lk(mu_);
    handled_ += taken - batch.size();  // rows that failed on their own
    queue_.insert(queue_.begin(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
    dropOldestLocked();
  }
  flushed_.notify_all();
}

void alarmStoreManager::dropOldestLocked() {
  while (queue_.size() > limits_.maxWaiting) {
    queue_.pop_front();
    ++handled_;
    ++dropped_;
  }
}

void alarmStoreManager::reportDropped() {
  uint64_t n = 0;
  {
    std::lock_guard lk(mu_);
    n = std::exchange(dropped_, 0);
  }
  if (n > 0) Log().Errorf("alarm history: %v oldest alarms dropped, %v could not be written", n, filePath);
}

bool alarmStoreManager::writeBatch(std::deque<model::AlarmHistory>& batch) {
  bool replaced = false;
  for (;;) {
    if (!storeDb && !initStoreHistory()) return false;  // the rows wait for the file
    std::string err;
    if (!storeDb->Exec("BEGIN", &err)) {
      logFileError(err, storeDb->ErrCode());
      storeDb->Exec("ROLLBACK");
      return false;
    }
    Append r = Append::Stored;
    size_t i = 0;
    for (; i < batch.size(); ++i) {
      if ((r = appendOne(batch[i])) != Append::Stored) break;
    }
    if (r == Append::Stored) {
      if (storeDb->Exec("COMMIT", &err)) {
        for (size_t k = 0; k < batch.size(); ++k) Log().Info("event store success");
        return true;
      }
      logFileError(err, storeDb->ErrCode());
      r = Append::Later;
    }
    // A failed COMMIT leaves the transaction open, holding its locks: back
    // to autocommit mode, nothing of this attempt is kept.
    if (storeDb) storeDb->Exec("ROLLBACK");
    switch (r) {
      case Append::Later:
      case Append::Stored:
        return false;
      case Append::Replaced:
        // The damaged file was replaced by a new one: the whole batch once
        // more, there (a second time, this alarm is given up). When the new
        // file could not be opened, the batch waits for it.
        if (!storeDb) return false;
        if (!std::exchange(replaced, true)) break;
        [[fallthrough]];
      case Append::Failed:
        // This alarm is lost (its error is logged); the others once more.
        batch.erase(batch.begin() + static_cast<std::ptrdiff_t>(i));
        break;
    }
  }
}

alarmStoreManager::Append alarmStoreManager::appendOne(const model::AlarmHistory& a) {
  std::string err;
  if (!storeDb->Exec(kInsert,
                     {a.EventName, a.AlarmType, a.TagId, a.CurrentValue, a.CurrentStatus, a.Content, a.OcuurTime},
                     &err)) {
    logFileError(err, storeDb->ErrCode());
    switch (ClassifyAppendError(storeDb->ErrCode())) {
      case AppendFault::File:
        return Append::Later;
      case AppendFault::Row:
        return Append::Failed;
      case AppendFault::NotADatabase:
        break;
    }
    storeDb->Exec("ROLLBACK");
    std::error_code ec;
    if (!std::filesystem::remove(filePath, ec) && ec) {
      Log().Error(ec.message());
      return Append::Failed;
    }
    // What belonged to the damaged file goes with it.
    std::filesystem::remove(filePath + "-journal", ec);
    std::filesystem::remove(filePath + "-wal", ec);
    std::filesystem::remove(filePath + "-shm", ec);
    storeDb->Close();  // before the new file: a shared cache would join the old one
    storeDb.reset();
    initStoreHistory();
    return Append::Replaced;
  }
  if (limitSpace.load() && !storeDb->Exec(kDeleteOldest, &err)) {
    const int code = storeDb->ErrCode();
    logFileError("DELETE FROM AEHistory: " + err, code);
    // SQLite may have rolled the whole transaction back (a full disk, an I/O
    // error): the batch again, later, rather than rows committed one by one.
    if (ClassifyAppendError(code) == AppendFault::File) return Append::Later;
  }
  return Append::Stored;
}

void alarmStoreManager::Stop() {
  stop.Stop();
  if (writer_.joinable()) {
    writer_.request_stop();
    writer_.join();
  }
  if (storeDb) {
    storeDb->Close();
    storeDb.reset();
  }
}

}  // namespace left::handlers::alarm
