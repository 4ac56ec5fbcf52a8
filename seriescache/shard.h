// One shard file of the record store: a fixed-capacity, append-only file of
// zlib-compressed records with an index area in front.
//
//   0   magic 0x51515151 | 4 capacity | 8 records appended (never decreases)
//   12  capacity slots of 9 bytes: offset (4), size (4), delete flag (1)
//   12 + 9 * capacity    the records, back to back in append order
//
// All integers are little-endian. An append writes the record's bytes, then
// its slot, then the header: the header's count is the commit point, so a
// process killed half-way leaves the shard as it was before the append.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "seriescache/errors.h"

namespace seriescache {

inline constexpr uint32_t kMagicNumber = 0x51515151;
inline constexpr uint32_t kHeaderSize = 12;
inline constexpr uint32_t kSlotSize = 9;
// The largest capacity a header may carry: bounds the index kept in memory.
inline constexpr uint32_t kMaxFileCapacity = 1u << 20;
// The largest record accepted by an append, and the largest stored or
// decompressed record a read accepts.
inline constexpr uint32_t kMaxRecordBytes = 64u << 20;

// The capacity given to every shard file created from now on (process-wide).
extern std::atomic<uint32_t> DefaultFileCapacity;

struct FileHeader {
  uint32_t MagicNumber = 0;
  uint32_t FileCapacity = 0;
  uint32_t FileDataNums = 0;
};

struct Index {
  uint32_t Offset = 0;
  uint32_t Size = 0;  // 0 in memory: a slot that cannot be read (dropped on read)
  uint8_t Delete = 0;
};

class SeriesShard;

// Opens the shard file at `path`, or creates it (12 bytes, capacity
// DefaultFileCapacity) when there is none. `created` tells which.
Error NewKvStore(const std::string& path, std::unique_ptr<SeriesShard>& out, bool* created = nullptr);
// Opens an existing shard file only; a missing file is a format error.
Error OpenKvStore(const std::string& path, std::unique_ptr<SeriesShard>& out);

class SeriesShard {
 public:
  ~SeriesShard();
  SeriesShard(const SeriesShard&) = delete;
  SeriesShard& operator=(const SeriesShard&) = delete;

  // Compresses and appends one record; ErrShardFull when the shard holds its
  // capacity (or the record would end beyond 4 GiB).
  Error Append(std::string_view record);
  // The oldest live record, decompressed; ErrNoRecordData when there is
  // none, ErrUnCompress when it cannot be read back.
  Error First(std::string& out);
  // Marks the oldest live record deleted (one byte on disk).
  Error DeleteFirst();
  // The slot of the oldest live record (the number of slots when none).
  size_t FirstLiveSlot();
  // The record in slot `slot`, decompressed; ErrNoRecordData past the slots
  // known or on a deleted slot, ErrUnCompress when it cannot be read back.
  Error At(size_t slot, std::string& out);
  // Up to `max` records from slot `from` on, appended to `out` with one read
  // of the file; stops before the first slot that is deleted, past the slots
  // known or cannot be read back. An error only when nothing could be read.
  Error Range(size_t from, size_t max, std::vector<std::string>& out);
  // True when the records appended reach the capacity.
  bool Full();
  bool Opened() const { return isOpen_; }
  Error Close();
  // fdatasync of the file.
  Error Sync();
  // Takes in the records appended to the file through another handle since
  // this one read the header: what reopening the file would give.
  Error Refresh();

  FileHeader Header();
  // Slots of the records appended so far, as known to this handle.
  std::vector<Index> Indexs();
  const std::string& Path() const { return path_; }

 private:
  friend Error OpenShard(const std::string&, std::unique_ptr<SeriesShard>&, bool, bool*);
  SeriesShard() = default;
  Error Load(uint64_t file_size);
  Error ReadSlots(uint32_t from, uint32_t to, uint64_t file_size);
  Error DecodeSlots(const std::vector<unsigned char>& raw, uint32_t from, uint32_t to, uint64_t file_size);
  size_t FirstLive() const;

  std::shared_mutex mu_;
  FileHeader header_;
  std::vector<Index> indexs_;
  size_t firstLive_ = 0;     // every slot before it is deleted
  uint64_t nextOffset_ = 0;  // where the next record goes
  int fd_ = -1;
  bool isOpen_ = false;
  std::string path_;
};

// One zlib stream at level 9 with a sync-flush point before the final block.
std::string ZlibCompress(std::string_view data);
// The stream's bytes; false when it is not one complete, valid stream or
// decompresses to more than `limit` bytes.
bool ZlibUnCompress(std::string_view data, std::string& out, size_t limit = kMaxRecordBytes);

}  // namespace seriescache
