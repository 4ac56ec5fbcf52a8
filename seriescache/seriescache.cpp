#include "seriescache/seriescache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "logger/sprintf.h"
#include "seriescache/diag.h"
#include "seriescache/zipfile.h"
#include "utils/files.h"
#include "utils/every.h"
#include "utils/task.h"

namespace seriescache {
namespace {

constexpr const char* kCacheSuffix = ".cache";
constexpr const char* kZipSuffix = ".zip";
constexpr const char* kTmpCache = "tervanTmp.cache";
constexpr const char* kTmpZip = "tervanTmp.zip";
// Attempts at opening a write shard in one push; each failed attempt with a
// damaged file removes that file first.
constexpr int kWriteOpenAttempts = 3;
constexpr uint32_t kDefaultSyncMs = 200;
// Errors that repeat on every push while their cause lasts (a full disk, an
// I/O error, no descriptors left) are written at most once this period.
constexpr std::chrono::seconds kRepeatLogEvery{10};

bool EndsWith(std::string_view s, std::string_view suf) {
  return s.size() >= suf.size() && s.substr(s.size() - suf.size()) == suf;
}

bool IsZipName(const std::string& name) { return EndsWith(name, kZipSuffix); }

std::string ShardName(int64_t id, const char* suffix) { return logger::Sprintf("%09d%s", id, suffix); }

std::string ErrnoText(int err) { return std::strerror(err); }

// Removes a file or folder with anything under it; a missing one is no error.
bool RemoveAll(const std::string& path, std::string& err) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) {
    err = ec.message();
    return false;
  }
  return true;
}

// Flushes written files to the disk at most one interval after they were
// written. Files are named by path and reopened for the flush, so a file the
// store has closed (or deleted) in the meantime needs no coordination. The
// flush is a timer on the runtime's loop whose call runs on the worker pool
// (fdatasync blocks): armed by the first write after a flush, idle otherwise.
class Syncer {
 public:
  Syncer(std::string dir, uint32_t interval_ms) : dir_(std::move(dir)), interval_(interval_ms) {}

  ~Syncer() {
    {
      std::lock_guard lk(mu_);
      closing_ = true;  // no arming from here on, not even by a running flush
    }
    timer_.Stop();  // waits for a flush that is running
    Flush();
  }

  void MarkFile(const std::string& path) {
    std::unique_lock lk(mu_);
    if (std::find(files_.begin(), files_.end(), path) == files_.end()) files_.push_back(path);
    Arm(lk);
  }

  void MarkDir() {
    std::unique_lock lk(mu_);
    dir_dirty_ = true;
    Arm(lk);
  }

  // Flushes what is pending now.
  void Flush() {
    std::unique_lock lk(mu_);
    auto files = std::move(files_);
    files_.clear();
    bool dir = dir_dirty_;
    dir_dirty_ = false;
    pending_ = false;
    lk.unlock();
    for (const auto& f : files) {
      int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;  // deleted or archived meanwhile: nothing to keep
      if (::fdatasync(fd) != 0) sync_failed_.Log({"sync cache file occur error", f, ErrnoText(errno)});
      ::close(fd);
    }
    if (dir) utils::SyncDir(dir_);
  }

 private:
  // Called with mu_ held; arms the timer (outside the lock) when nothing was
  // pending. A write during a timed flush re-arms from that flush itself, so
  // the writer never waits for a running fdatasync.
  void Arm(std::unique_lock<std::mutex>& lk) {
    if (interval_.count() <= 0 || pending_) return;
    pending_ = true;
    if (flushing_ || closing_) return;
    lk.unlock();
    Start();
  }

  void Start() {
    timer_.Arm(interval_, [this] { TimedFlush(); }, "seriescache-sync", utils::Kind::Storage);
  }

  void TimedFlush() {
    {
      std::lock_guard lk(mu_);
      flushing_ = true;
    }
    Flush();
    bool again;
    {
      std::lock_guard lk(mu_);
      flushing_ = false;
      again = pending_ && !closing_;
    }
    if (again) Start();  // re-arming from its own call does not wait
  }

  std::string dir_;
  std::chrono::milliseconds interval_;
  std::mutex mu_;
  std::vector<std::string> files_;
  bool dir_dirty_ = false;
  bool pending_ = false;
  bool flushing_ = false;
  bool closing_ = false;
  diag::RateLimited sync_failed_{kRepeatLogEvery};
  utils::Timer timer_;  // last: stopped before the fields above go
};

// The shards of one store: the oldest one read, the newest one appended to.
class shardGroup {
 public:
  shardGroup(std::string root, uint32_t max_size, const Options& opt)
      : groupRoot(std::move(root)),
        storageMaxSize(max_size),
        opt_(opt),
        // Pushes flushed inline still leave deletions and new folder
        // entries to the background flush.
        syncer_(groupRoot, opt.sync_interval_ms > 0 ? opt.sync_interval_ms : kDefaultSyncMs) {}

  ~shardGroup() { Close(); }

  std::string PathOf(const std::string& name) const { return groupRoot + "/" + name; }

  // Closes the open shard whose file is `path`, if any.
  void CloseHandlesOn(const std::string& path) {
    if (readStore && readStore->Path() == path) {
      readStore->Close();
      readStore.reset();
    }
    if (writeStore && writeStore->Path() == path) {
      writeStore->Close();
      writeStore.reset();
    }
    if (nextStore && nextStore->Path() == path) {
      nextStore->Close();
      nextStore.reset();
    }
  }

  void removeFirstShard() {
    if (shardNames.empty()) return;
    std::string name = shardNames.front();
    std::string path = PathOf(name);
    CloseHandlesOn(path);
    std::string err;
    if (!RemoveAll(path, err)) {
      diag::Log({err});
    } else {
      diag::Log({"success remove", name});
    }
    shardNames.pop_front();
  }

  void removeLastShard() {
    if (shardNames.empty()) return;
    std::string path = PathOf(shardNames.back());
    CloseHandlesOn(path);
    std::string err;
    if (!RemoveAll(path, err)) diag::Log({err});
    shardNames.pop_back();
  }

  void cleanTmpFile() {
    std::string err;
    if (!RemoveAll(PathOf(kTmpCache), err)) diag::Log({"clean temp cache file occur error", err});
    if (!RemoveAll(PathOf(kTmpZip), err)) diag::Log({"clean temp zip file occur error", err});
    // Leftovers of an archive writer killed before it renamed its output.
    if (DIR* d = ::opendir(groupRoot.c_str())) {
      std::vector<std::string> stale;
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n.rfind(std::string(kTmpZip) + ".", 0) == 0) stale.push_back(n);
      }
      ::closedir(d);
      for (const auto& n : stale) {
        if (!RemoveAll(PathOf(n), err)) diag::Log({"clean temp zip file occur error", err});
      }
    }
  }

  void createShardName() {
    ++currentSegmentID;
    shardNames.push_back(ShardName(currentSegmentID, kCacheSuffix));
  }

  // Extracts the archive shardNames[i] into its shard file: temporary file,
  // fsync, rename, fsync of the folder, then the archive goes. A format
  // error tells a damaged or foreign archive.
  Error extractShard(size_t i) {
    const std::string zip = shardNames[i];
    const std::string entry = ShardName(IdFromFileName(zip), kCacheSuffix);
    const std::string tmp = PathOf(kTmpCache);
    if (Error e = UnFileFromZip(PathOf(zip), entry, tmp)) {
      diag::Console({"unzip file occur error", zip, e.Text()});
      ::unlink(tmp.c_str());
      return e;
    }
    diag::Log({"unzip file success", zip});
    if (::rename(tmp.c_str(), PathOf(entry).c_str()) != 0) {
      int err = errno;
      diag::Log({"rename file occur error", groupRoot, ErrnoText(err)});
      ::unlink(tmp.c_str());
      return Error::New("rename " + tmp + ": " + ErrnoText(err));  // the archive is kept
    }
    // The extracted shard is on disk before its archive goes.
    utils::SyncDir(groupRoot);
    if (::unlink(PathOf(zip).c_str()) != 0) {
      diag::Log({"remove file occur error", PathOf(zip), ErrnoText(errno)});
    }
    syncer_.MarkDir();
    shardNames[i] = entry;
    return {};
  }

  Error openReadKvStore() {
    for (;;) {
      if (shardNames.empty()) return ErrNoCacheFile;
      if (readStore) {
        readStore->Close();
        readStore.reset();
      }
      // read ahead already: the second shard became the oldest
      if (nextStore && nextStore->Path() == PathOf(shardNames.front())) {
        readStore = std::move(nextStore);
        return {};
      }
      if (IsZipName(shardNames.front())) {
        if (Error e = extractShard(0)) {
          if (!e.IsFormat()) return e;
          removeFirstShard();
          continue;
        }
      }
      const std::string path = PathOf(shardNames.front());
      std::unique_ptr<SeriesShard> s;
      if (Error e = OpenKvStore(path, s)) {
        diag::Log({"create new read store engine occur error", path, e.Text()});
        if (!e.IsFormat()) return e;
        removeFirstShard();
        continue;
      }
      readStore = std::move(s);
      return {};
    }
  }

  // Opens the second shard for reading ahead (extracting it when it is an
  // archive). A shard that cannot be opened stays as it is: reading reaches
  // it as the oldest one, which drops it when it is damaged.
  Error openNextKvStore() {
    if (shardNames.size() < 2) return ErrNoRecordData;
    const std::string path = PathOf(shardNames[1]);
    if (nextStore && nextStore->Path() == path) return {};
    if (nextStore) {
      nextStore->Close();
      nextStore.reset();
    }
    if (IsZipName(shardNames[1])) {
      if (Error e = extractShard(1)) return e;
    }
    std::unique_ptr<SeriesShard> s;
    if (Error e = OpenKvStore(PathOf(shardNames[1]), s)) {
      diag::Log({"create new read store engine occur error", PathOf(shardNames[1]), e.Text()});
      return e;
    }
    nextStore = std::move(s);
    return {};
  }

  Error openWriteKvStore() {
    Error last;
    for (int attempt = 0; attempt < kWriteOpenAttempts; ++attempt) {
      bool named = false;
      if (shardNames.empty()) {
        shardNames.push_back(ShardName(currentSegmentID, kCacheSuffix));
        named = true;
      }
      if (IsZipName(shardNames.back())) {
        createShardName();
        named = true;
      }
      const std::string path = PathOf(shardNames.back());
      std::unique_ptr<SeriesShard> s;
      bool created = false;
      Error e = NewKvStore(path, s, &created);
      if (!e) {
        if (created) syncer_.MarkDir();
        writeStore = std::move(s);
        return {};
      }
      last = e;
      if (!e.IsFormat()) {
        open_write_failed_.Log({"create new write store engine occur error", path, e.Text()});
        // Nothing was created: forget the name, keep every file.
        if (named && !utils::PathExists(path)) shardNames.pop_back();
        return e;
      }
      // A damaged file goes: its line is written whatever came before.
      diag::Log({"create new write store engine occur error", path, e.Text()});
      removeLastShard();
    }
    return last;
  }

  Error readFirstRecord(std::string& out) {
    if (!readStore) {
      if (Error e = openReadKvStore()) return e;
    }
    Error e = readStore->First(out);
    if (!e) return e;
    diag::Log({e.Text()});
    if (e != ErrNoRecordData) return e;
    // Only the newest shard takes appends: an older one without a live
    // record is done with even when it is not full.
    const bool done = readStore->Full() || shardNames.size() > 1;
    if (!done) {
      // The newest shard: take in the records appended since it was read
      // (the header and the new slots, as a fresh open would see them).
      Error r = readStore->Refresh();
      if (!r) return readStore->First(out);
      diag::Log({r.Text()});
    }
    readStore->Close();
    readStore.reset();
    if (done) {
      if (shardNames.size() == 1 && writeStore) {
        writeStore->Close();
        writeStore.reset();
      }
      removeFirstShard();
    }
    if (Error e2 = openReadKvStore()) return e2;
    return readStore->First(out);
  }

  Error delFirstCacheRecord() {
    if (!readStore) {
      if (Error e = openReadKvStore()) return e;
    }
    if (!readStore->Opened()) return ErrShardNotOpen;
    Error e = readStore->DeleteFirst();
    if (!e) syncer_.MarkFile(readStore->Path());
    return e;
  }

  // Makes an append durable as the options ask.
  void AfterAppend() {
    if (opt_.sync_interval_ms == 0 || (opt_.sync_every_records > 0 && ++unsynced_ >= opt_.sync_every_records)) {
      unsynced_ = 0;
      if (Error e = writeStore->Sync()) {
        sync_failed_.Log({"sync cache file occur error", writeStore->Path(), e.Text()});
      }
      return;
    }
    syncer_.MarkFile(writeStore->Path());
  }

  Error PushBackRecord(std::string_view record) {
    if (!writeStore) {
      if (Error e = openWriteKvStore()) return e;
    }
    Error e = writeStore->Append(record);
    if (!e) {
      AfterAppend();
      if (writeStore->Full()) {
        Close();
        compressCacheFile();
        checkStorageSize();
      }
      return {};
    }
    if (e == ErrShardFull) {
      // Once a shard; again on each push only while the next shard cannot
      // be made (a full disk): then at most once a period.
      const std::string full = logger::Sprintf("current cache file %s is full", shardNames.back());
      if (shardNames.back() == last_full_) {
        full_again_.Log({full});
      } else {
        diag::Log({full});
        last_full_ = shardNames.back();
      }
      Close();
      compressCacheFile();
      checkStorageSize();
      createShardName();
      const std::string path = PathOf(shardNames.back());
      std::unique_ptr<SeriesShard> s;
      bool created = false;
      if (Error ce = NewKvStore(path, s, &created)) {
        if (!utils::PathExists(path)) {
          shardNames.pop_back();
          --currentSegmentID;
        }
        return ce;
      }
      if (created) syncer_.MarkDir();
      writeStore = std::move(s);
      diag::Log({logger::Sprintf("new cache file %s is created", path)});
      e = writeStore->Append(record);
      if (!e) AfterAppend();
      return e;
    }
    if (e == ErrRecordTooLarge) {
      diag::Log({"push record occur error", e.Text()});  // this record alone
    } else {
      push_failed_.Log({"push record occur error", e.Text()});
    }
    return e;
  }

  // Archives the newest shard: temporary zip, fsync, rename, fsync of the
  // folder, then the shard file goes. The zip is made from the shard's
  // current contents, so the shard itself needs no flush first.
  void compressCacheFile() {
    if (shardNames.empty() || IsZipName(shardNames.back())) return;
    const std::string name = shardNames.back();
    const std::string shard = PathOf(name);
    const std::string zipName = name.substr(0, name.size() - std::strlen(kCacheSuffix)) + kZipSuffix;
    const std::string tmp = PathOf(kTmpZip);
    if (Error e = ZipFlatFiles(tmp, {shard})) {
      archive_failed_.Console({"zip cache file occur error", e.Text()});
      ::unlink(tmp.c_str());
      return;
    }
    if (::rename(tmp.c_str(), PathOf(zipName).c_str()) != 0) {
      archive_failed_.Console({"rename tmp zip file occur error", ErrnoText(errno)});
      ::unlink(tmp.c_str());
      return;
    }
    utils::SyncDir(groupRoot);
    ::unlink(shard.c_str());
    syncer_.MarkDir();
    shardNames.back() = zipName;
  }

  uint64_t getAllShardSize() {
    std::vector<std::string> paths;
    paths.reserve(shardNames.size());
    for (const auto& n : shardNames) paths.push_back(PathOf(n));
    return GetFilesByteSize(paths);
  }

  void checkStorageSize() {
    while (shardNames.size() > 1 && getAllShardSize() > storageMaxSize) removeFirstShard();
  }

  void Close() {
    if (readStore) {
      readStore->Close();
      readStore.reset();
    }
    if (nextStore) {
      nextStore->Close();
      nextStore.reset();
    }
    if (writeStore) {
      writeStore->Close();
      writeStore.reset();
    }
  }

  void Flush() { syncer_.Flush(); }

  std::unique_ptr<SeriesShard> readStore;
  std::unique_ptr<SeriesShard> nextStore;  // the second shard, when read ahead
  std::unique_ptr<SeriesShard> writeStore;
  std::string groupRoot;
  std::deque<std::string> shardNames;
  int64_t currentSegmentID = 1;
  uint32_t storageMaxSize;

 private:
  Options opt_;
  uint32_t unsynced_ = 0;
  // The shard last reported full.
  std::string last_full_;
  // Lines that repeat on every push while their cause lasts.
  diag::RateLimited push_failed_{kRepeatLogEvery};
  diag::RateLimited open_write_failed_{kRepeatLogEvery};
  diag::RateLimited sync_failed_{kRepeatLogEvery};
  diag::RateLimited archive_failed_{kRepeatLogEvery};
  diag::RateLimited full_again_{kRepeatLogEvery};
  Syncer syncer_;
};

class seriesCache final : public ISeriesCache {
 public:
  explicit seriesCache(std::unique_ptr<shardGroup> g) : group_(std::move(g)) {}

  ~seriesCache() override {
    std::lock_guard lk(mu_);
    group_.reset();  // closes the shards and flushes what is pending
  }

  Error PushBackRecord(std::string_view record) override {
    std::lock_guard lk(mu_);
    return group_->PushBackRecord(record);
  }

  Error PopFrontRecord(std::string& out) override {
    std::lock_guard lk(mu_);
    return Read(out, true);
  }

  // Exclusive like the rest: a peek may drop a record and reopen shards.
  Error PeekFrontRecord(std::string& out) override {
    std::lock_guard lk(mu_);
    return Read(out, false);
  }

  void DeleteFrontRecord() override {
    std::lock_guard lk(mu_);
    if (Error e = group_->delFirstCacheRecord()) diag::Log({"delete cache occur error", e.Text()});
  }

  Error PeekRecords(size_t skip, size_t max, std::vector<RefRecord>& out) override {
    std::lock_guard lk(mu_);
    return Peek(skip, max, out);
  }

  Error PeekAfter(const RecordRef& after, size_t max, std::vector<RefRecord>& out) override {
    std::lock_guard lk(mu_);
    if (max == 0) return {};
    if (after.shard >= 0) return ReadAfter(after, max, out);
    // from the oldest record on
    const size_t had = out.size();
    if (Error e = Peek(0, max, out)) return e;
    if (out.size() == had || out.size() - had >= max) return {};
    const RecordRef last = out.back().at;
    return ReadAfter(last, max - (out.size() - had), out);
  }

 private:
  // PeekAfter from a record on.
  Error ReadAfter(const RecordRef& after, size_t max, std::vector<RefRecord>& out) {
    auto& g = *group_;
    const size_t had = out.size();
    if (!g.readStore || g.shardNames.empty()) {
      std::string first;
      if (Error e = Read(first, false)) return ErrNotFront;  // empty: `after` is gone
    }
    const int64_t front = IdFromFileName(g.shardNames.front());
    if (after.shard < front) return ErrNotFront;  // its shard was dropped
    size_t i = 0;
    if (after.shard == front) {
      if (after.slot < g.readStore->FirstLiveSlot()) return ErrNotFront;  // removed
    } else if (g.shardNames.size() > 1 && after.shard == IdFromFileName(g.shardNames[1])) {
      if (g.openNextKvStore()) return {};
      i = 1;
    } else {
      return {};  // more than one shard ahead of the oldest: not yet
    }
    size_t from = after.slot + 1;
    for (;;) {
      SeriesShard& s = i == 0 ? *g.readStore : *g.nextStore;
      const int64_t id = IdFromFileName(g.shardNames[i]);
      const bool newest = i + 1 == g.shardNames.size();
      std::vector<std::string> recs;
      (void)s.Range(from, max - (out.size() - had), recs);
      size_t slots = s.Header().FileDataNums;
      if (recs.empty() && from >= slots && newest) {
        // the shard being written: take in what was appended since it was read
        if (!s.Refresh()) (void)s.Range(from, max - (out.size() - had), recs);
        slots = s.Header().FileDataNums;
      }
      for (size_t k = 0; k < recs.size(); ++k) out.push_back({{id, from + k}, std::move(recs[k])});
      // full, at a record that cannot be read, at the newest record, or
      // already one shard ahead of the oldest
      if (out.size() - had >= max || from + recs.size() < slots || newest || i == 1) return {};
      if (g.openNextKvStore()) return {};
      i = 1;
      from = g.nextStore->FirstLiveSlot();
    }
  }

 public:

  Error DeleteFrontRecordAt(const RecordRef& at) override {
    std::lock_guard lk(mu_);
    auto& g = *group_;
    if (!g.readStore || g.shardNames.empty()) {
      std::string first;
      if (Error e = Read(first, false)) return e;
    }
    if (!(Front() == at)) {
      // Every record of the oldest shard is removed and `at` opens the next
      // one: move on to it (a reader ahead already opened it).
      const bool moveOn = g.shardNames.size() > 1 && at.shard == IdFromFileName(g.shardNames[1]) &&
                          g.readStore->FirstLiveSlot() >= g.readStore->Header().FileDataNums;
      if (!moveOn) return ErrNotFront;
      std::string first;
      if (Error e = Read(first, false)) return e;
      if (!(Front() == at)) return ErrNotFront;
    }
    Error e = g.delFirstCacheRecord();
    if (e) diag::Log({"delete cache occur error", e.Text()});
    return e;
  }

  void Close() override {
    std::lock_guard lk(mu_);
    group_->Close();
  }

 private:
  // The place of the oldest live record of the open read shard.
  RecordRef Front() {
    auto& g = *group_;
    return {IdFromFileName(g.shardNames.front()), g.readStore->FirstLiveSlot()};
  }

  Error Peek(size_t skip, size_t max, std::vector<RefRecord>& out) {
    if (max == 0) return {};
    auto& g = *group_;
    if (skip == 0 || !g.readStore || g.shardNames.empty()) {
      // Places the reader on the oldest readable record (dropping damaged
      // ones and finished shards on the way).
      std::string first;
      if (Error e = Read(first, false)) return skip == 0 ? e : Error{};
      if (skip == 0) {
        out.push_back({Front(), std::move(first)});
        skip = 1;
        --max;
      }
    }
    const RecordRef front = Front();
    const size_t from = front.slot + skip;
    std::vector<std::string> recs;
    Error e = g.readStore->Range(from, max, recs);
    if (recs.empty() && e == ErrNoRecordData && g.shardNames.size() == 1) {
      // the newest shard: take in what was appended since it was read
      if (!g.readStore->Refresh()) (void)g.readStore->Range(from, max, recs);
    }
    for (size_t k = 0; k < recs.size(); ++k) out.push_back({{front.shard, from + k}, std::move(recs[k])});
    return {};
  }

  Error Read(std::string& out, bool remove) {
    for (;;) {
      Error e = group_->readFirstRecord(out);
      if (e == ErrUnCompress) {
        diag::Log({"Retry read again"});
        if (Error d = group_->delFirstCacheRecord()) {
          // The damaged record stays; stop here rather than spin on it.
          diag::Log({"delete cache occur error", d.Text()});
          return d;
        }
        continue;
      }
      if (e) {
        diag::Log({"pop record occur error", e.Text()});
        return e;
      }
      if (remove) {
        if (Error d = group_->delFirstCacheRecord()) diag::Log({"delete cache occur error", d.Text()});
      }
      return {};
    }
  }

  std::mutex mu_;
  std::unique_ptr<shardGroup> group_;
};

bool ValidName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

int64_t IdFromFileName(const std::string& name) {
  size_t digits = 0;
  if (EndsWith(name, kCacheSuffix)) {
    digits = name.size() - std::strlen(kCacheSuffix);
  } else if (EndsWith(name, kZipSuffix)) {
    digits = name.size() - std::strlen(kZipSuffix);
  } else {
    return -1;
  }
  if (digits != 9) return -1;
  int64_t id = 0;
  for (size_t i = 0; i < digits; ++i) {
    if (name[i] < '0' || name[i] > '9') return -1;
    id = id * 10 + (name[i] - '0');
  }
  return id;
}

bool ValidateCacheFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char b[8];
  size_t got = 0;
  int err = 0;
  while (got < sizeof b) {
    ssize_t n = ::read(fd, b + got, sizeof b - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got < sizeof b) {
    diag::Log({"validate cache file occur error", err ? ErrnoText(err) : (got == 0 ? "EOF" : "unexpected EOF")});
    return false;
  }
  uint32_t magic = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
                   static_cast<uint32_t>(b[3]) << 24;
  return magic == kMagicNumber;
}

Error scanCacheDirectory(const std::string& dir, std::vector<std::string>& names, int64_t& max_id) {
  names.clear();
  max_id = 0;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Error::FromErrno("open " + dir, errno);
  std::vector<std::string> all;
  while (dirent* e = ::readdir(d)) all.emplace_back(e->d_name);
  ::closedir(d);
  std::sort(all.begin(), all.end());
  for (const auto& n : all) {
    int64_t id = IdFromFileName(n);
    if (id < 0) continue;
    const std::string path = dir + "/" + n;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (IsZipName(n)) {
      // A shard and its archive both present: a crash came between the two
      // steps of archiving or of extracting. The shard file is complete in
      // either case and at least as recent, so the archive is dropped.
      if (!names.empty() && names.back() == ShardName(id, kCacheSuffix)) {
        std::string err;
        if (RemoveAll(path, err)) {
          diag::Log({"success remove", n});
        } else {
          diag::Log({"remove file occur error", path, err});
        }
        continue;
      }
    } else if (!ValidateCacheFile(path)) {
      continue;
    }
    names.push_back(n);
    max_id = std::max(max_id, id);
  }
  if (names.empty()) return ErrNoCacheFile;
  return {};
}

uint64_t GetFilesByteSize(const std::vector<std::string>& paths) {
  uint64_t total = 0;
  for (const auto& p : paths) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += static_cast<uint64_t>(st.st_size);
  }
  return total;
}

Error CreateCacheDirectory(const std::string& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  std::filesystem::create_directories(dir, ec);  // 0777 less the umask
  if (ec) {
    Error e = Error::New("mkdir " + dir + ": " + ec.message());
    diag::Log({logger::Sprintf("create cache database directory err:%v", e.Text())});
    return e;
  }
  return {};
}

Error New(const std::string& root, const std::string& name, uint32_t capacity, uint32_t max_size,
          std::shared_ptr<ISeriesCache>& out, const Options& options) {
  out.reset();
  if (!ValidName(name)) return Error::New("invalid store name \"" + name + "\"", ErrorKind::kFormat);
  if (max_size < kMinStorageSize) max_size = kMinStorageSize;
  if (capacity < kMinFileCapacity) capacity = kMinFileCapacity;
  if (capacity > kMaxFileCapacity) capacity = kMaxFileCapacity;
  DefaultFileCapacity.store(capacity);
  const std::string dir = root.empty() ? name : root + "/" + name;
  if (Error e = CreateCacheDirectory(dir)) return e;
  auto g = std::make_unique<shardGroup>(dir, max_size, options);
  std::vector<std::string> names;
  int64_t max_id = 0;
  if (Error e = scanCacheDirectory(dir, names, max_id)) {
    diag::Log({"scan cache directory occur error", dir, e.Text()});
    max_id = 1;
  }
  g->shardNames.assign(names.begin(), names.end());
  g->currentSegmentID = max_id;
  g->cleanTmpFile();
  out = std::make_shared<seriesCache>(std::move(g));
  return {};
}

}  // namespace seriescache
