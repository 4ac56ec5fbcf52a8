#include "left/handlers/alarm/alarmStore.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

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

void alarmStoreManager::Start(std::stop_token ctx, std::chrono::milliseconds checkPeriod) {
  if (!fixedPath_) filePath = utils::DataFilePath(kFileName);
  initStoreHistory();
  {
    std::lock_guard lk(mu_);
    writing_ = true;
  }
  // on the worker pool: the check reads the file's size from the disk
  stop = utils::Every(
      checkPeriod, [this] { Check(); }, "alarm store check", utils::RunOn::Workers);
  writer_ = utils::Go("alarm store", [this, ctx](std::stop_token own) {
    utils::WithMergedStop(ctx, own, [this](std::stop_token st) { writerLoop(st); });
  });
}

void alarmStoreManager::Check() { limitSpace.store(utils::CheckFileLimit(filePath, kLimitMiB)); }

void alarmStoreManager::initStoreHistory() {
  std::string err;
  auto db = utils::sqldb::DB::OpenReadWrite(filePath, &err);
  if (!db) {
    Log().Error(err);
    return;
  }
  db->Exec(kCreateTable);  // a damaged file shows at the first append
  storeDb = std::move(db);
}

void alarmStoreManager::AlarmStore(const model::AlarmHistory& alarm) {
  {
    std::lock_guard lk(mu_);
    queue_.push_back(alarm);
    ++queued_;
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
    writeBatch(batch);
    {
      std::lock_guard lk(mu_);
      handled_ += n;
    }
    flushed_.notify_all();
  }
  std::lock_guard lk(mu_);
  writing_ = false;
  flushed_.notify_all();
}

void alarmStoreManager::writeBatch(std::deque<model::AlarmHistory>& batch) {
  if (!storeDb) return;  // the file could not be opened: nothing is stored
  std::string err;
  bool inTx = storeDb->Exec("BEGIN", &err);
  for (const auto& a : batch) {
    bool reopened = false;
    if (appendOne(a, reopened)) continue;
    if (!reopened) continue;
    // The damaged file was replaced by a new one: this alarm once more.
    inTx = storeDb->Exec("BEGIN", &err);
    bool again = false;
    appendOne(a, again);
  }
  if (inTx && storeDb && !storeDb->Exec("COMMIT", &err)) Log().Error(err);
}

bool alarmStoreManager::appendOne(const model::AlarmHistory& a, bool& reopened) {
  if (!storeDb) return false;
  std::string err;
  if (!storeDb->Exec(kInsert,
                     {a.EventName, a.AlarmType, a.TagId, a.CurrentValue, a.CurrentStatus, a.Content, a.OcuurTime},
                     &err)) {
    Log().Error(err);
    if (err.find("is not a database") == std::string::npos) return false;
    storeDb->Exec("ROLLBACK");
    std::error_code ec;
    if (!std::filesystem::remove(filePath, ec) && ec) {
      Log().Error(ec.message());
      return false;
    }
    // What belonged to the damaged file goes with it.
    std::filesystem::remove(filePath + "-journal", ec);
    std::filesystem::remove(filePath + "-wal", ec);
    std::filesystem::remove(filePath + "-shm", ec);
    storeDb->Close();  // before the new file: a shared cache would join the old one
    storeDb.reset();
    initStoreHistory();
    reopened = storeDb != nullptr;
    return false;
  }
  Log().Info("event store success");
  if (limitSpace.load() && !storeDb->Exec(kDeleteOldest, &err)) Log().Errorf("DELETE FROM AEHistory: %v", err);
  return true;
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
