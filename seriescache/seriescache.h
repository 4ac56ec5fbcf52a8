// A first-in-first-out queue of opaque byte records kept on disk in one
// directory, cut into shard files (shard.h). Full shards are archived as zip
// files and extracted again when reading reaches them; when the directory
// grows past its size limit the oldest shards are dropped.
//
// Crash safety: a record whose push returned success survives the process
// being killed at any point. Power loss: appends and deletions are flushed
// to the disk (fdatasync) at most `sync_interval_ms` after they were made,
// or every `sync_every_records` pushes, and always before an archive
// replaces its shard file or an extracted shard replaces its archive.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "seriescache/errors.h"
#include "seriescache/shard.h"

namespace seriescache {

// Where a record lies: its shard's id and its slot there.
struct RecordRef {
  int64_t shard = -1;
  size_t slot = 0;
  bool operator==(const RecordRef&) const = default;
};

struct RefRecord {
  RecordRef at;
  std::string data;
};

class ISeriesCache {
 public:
  virtual ~ISeriesCache() = default;
  // Closes the open shard files; the store reopens them on its next use.
  virtual void Close() = 0;
  // Removes the oldest record; a failure is logged only.
  virtual void DeleteFrontRecord() = 0;
  // The oldest record, kept.
  virtual Error PeekFrontRecord(std::string& out) = 0;
  // The oldest record, removed.
  virtual Error PopFrontRecord(std::string& out) = 0;
  virtual Error PushBackRecord(std::string_view record) = 0;
  // Reading ahead without removing: appends to `out` at most `max` records,
  // starting `skip` records after the oldest, each with its place. It stops
  // early at the end of the oldest shard and at a record that cannot be read
  // (both are reached once the records before them are removed), so fewer
  // may come; with `skip` 0 it gives the oldest readable record as
  // PeekFrontRecord does, or its error.
  virtual Error PeekRecords(size_t skip, size_t max, std::vector<RefRecord>& out) = 0;
  // Reading ahead with a cursor: appends to `out` at most `max` records that
  // follow the record at `after` in store order, from the oldest record when
  // `after` is RecordRef{}. Unlike PeekRecords it goes on into the next
  // shard (extracting its archive), so a reader keeps records on their way
  // across the end of the oldest shard; it reads at most one shard beyond the
  // oldest and stops early at a record that cannot be read, so fewer may
  // come. ErrNotFront when `after` is no longer in the store (removed, or
  // its shard dropped for the size limit).
  virtual Error PeekAfter(const RecordRef& after, size_t max, std::vector<RefRecord>& out) = 0;
  // Removes the oldest record only when it is the one at `at` (moving on to
  // the next shard when every record of the oldest one is removed and `at`
  // is the first of the next); ErrNotFront (nothing removed) when another
  // one is the oldest now.
  virtual Error DeleteFrontRecordAt(const RecordRef& at) = 0;
};

struct Options {
  // Unflushed appends and deletions reach the disk within this many
  // milliseconds; 0 flushes inside every push (deletions and new folder
  // entries then within 200 ms).
  uint32_t sync_interval_ms = 200;
  // When above 0, a push also flushes once this many pushes are unflushed.
  uint32_t sync_every_records = 0;
};

inline constexpr uint32_t kMinStorageSize = 102400;
inline constexpr uint32_t kMinFileCapacity = 10;

// Opens the store "<root>/<name>" (created when missing). A capacity below
// 10 gives 10-record shards, a size limit below 102400 becomes 102400. The
// capacity is process-wide: every shard created afterwards, by any store,
// gets it. Fails (with no store) when the directory cannot be created or the
// name is not a plain file name.
Error New(const std::string& root, const std::string& name, uint32_t capacity, uint32_t max_size,
          std::shared_ptr<ISeriesCache>& out, const Options& options = {});

// Directory helpers of the store.
Error CreateCacheDirectory(const std::string& dir);
// Shard files (nine digits and ".cache", magic checked) and archives (nine
// digits and ".zip") of `dir` in name order, and the highest id among them;
// ErrNoCacheFile when there is none.
Error scanCacheDirectory(const std::string& dir, std::vector<std::string>& names, int64_t& max_id);
bool ValidateCacheFile(const std::string& path);
// The id of "000000042.cache" or "000000042.zip"; -1 for other names.
int64_t IdFromFileName(const std::string& name);
// Sum of the sizes of the regular files among `paths`.
uint64_t GetFilesByteSize(const std::vector<std::string>& paths);

}  // namespace seriescache
