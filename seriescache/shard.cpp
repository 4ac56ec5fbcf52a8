/*
 * Stores zlib-compressed records in one shard file laid out as a 12-byte little-endian header
 * (magic, capacity, count), then a fixed area of capacity 9-byte slots (offset, size, delete
 * byte), then the record data. OpenShard either creates a file with a fresh header or opens an
 * existing one and rebuilds the in-memory index through Load, ReadSlots and DecodeSlots. Refresh
 * later picks up slots added to the file since then. Append writes a record, its slot and then the
 * header; First, At and Range read records back by slot, and DeleteFirst sets the delete byte of
 * the oldest live slot. Most methods take mu_, exclusively to change header_, indexs_, nextOffset_
 * or firstLive_ and shared to read them.
 */
#include "seriescache/shard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace seriescache {

// Capacity written into each newly created file's header. It is read only at creation, so changing
// it affects later files and never one already on disk.
std::atomic<uint32_t> DefaultFileCapacity{1000};

namespace {

// Little-endian: 0x01020304 is stored as bytes 04 03 02 01, matching GetU32, so the file reads the
// same on any host.
void PutU32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

uint32_t GetU32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Fills the 12 header bytes in field order: magic at 0, capacity at 4, count at 8. ReadHeader and
// Refresh decode the same offsets.
void EncodeHeader(const FileHeader& h, unsigned char* b) {
  PutU32(b, h.MagicNumber);
  PutU32(b + 4, h.FileCapacity);
  PutU32(b + 8, h.FileDataNums);
}

// Writes all of `len` bytes at `off`; errno is kept on failure.
bool PWriteAll(int fd, const void* data, size_t len, uint64_t off) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = ::pwrite(fd, p, len, static_cast<off_t>(off));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A zero-byte write with bytes still left would otherwise repeat forever, so it is reported as
    // EIO.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
    off += static_cast<uint64_t>(n);
  }
  return true;
}

// Reads up to `len` bytes at `off`; the count read, -1 with errno on failure.
ssize_t PReadAll(int fd, void* data, size_t len, uint64_t off) {
  char* p = static_cast<char*>(data);
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd, p + got, len - got, static_cast<off_t>(off + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // End of file ends the read early; callers compare the count with what they asked for.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// Offset of the first record byte. With capacity 1000 it is 12 + 9 * 1000 = 9012.
uint64_t DataStart(uint32_t capacity) { return kHeaderSize + uint64_t{kSlotSize} * capacity; }

// Record offsets and sizes are stored as 32-bit values, so no record may end past this.
constexpr uint64_t k4GiB = uint64_t{1} << 32;

Error FormatError(std::string_view what) {
  return Error::New("shard file is not valid: " + std::string(what), ErrorKind::kFormat);
}

// Compressor and decompressor states are costly to set up at level 9; each
// thread keeps one of each and resets it per record.
struct Deflater {
  z_stream zs{};
  bool ok = false;
  Deflater() { ok = deflateInit(&zs, Z_BEST_COMPRESSION) == Z_OK; }
  ~Deflater() {
    if (ok) deflateEnd(&zs);
  }
};

struct Inflater {
  z_stream zs{};
  bool ok = false;
  // Set up once per thread like Deflater. If setup fails, ok stays false and ZlibUnCompress
  // reports failure.
  Inflater() { ok = inflateInit(&zs) == Z_OK; }
  ~Inflater() {
    if (ok) inflateEnd(&zs);
  }
};

// The header at offset 0, checked: magic, capacity within bounds, count
// within capacity.
Error ReadHeader(int fd, FileHeader& h) {
  unsigned char b[kHeaderSize];
  ssize_t n = PReadAll(fd, b, sizeof b, 0);
  if (n < 0) return Error::FromErrno("read shard header", errno);
  // A file shorter than the header is treated as a foreign file rather than a truncated one.
  if (static_cast<size_t>(n) < sizeof b) return ErrBadMagic;
  h = FileHeader{GetU32(b), GetU32(b + 4), GetU32(b + 8)};
  if (h.MagicNumber != kMagicNumber) return ErrBadMagic;
  // Both bounds keep the slot area inside the 32-bit offset range.
  if (h.FileCapacity > kMaxFileCapacity || DataStart(h.FileCapacity) >= k4GiB) {
    return FormatError("capacity " + std::to_string(h.FileCapacity) + " is too large");
  }
  if (h.FileDataNums > h.FileCapacity) {
    return FormatError("count " + std::to_string(h.FileDataNums) + " is above capacity " +
                       std::to_string(h.FileCapacity));
  }
  return {};
}

}  // namespace

// Returns an empty string on failure. A successful zlib stream always carries at least its header
// and final block, so callers can test for emptiness.
std::string ZlibCompress(std::string_view data) {
  thread_local Deflater d;
  std::string out;
  if (!d.ok || deflateReset(&d.zs) != Z_OK) return out;
  // Room for the data, the sync-flush marker and the final block.
  out.resize(deflateBound(&d.zs, static_cast<uLong>(data.size())) + 32);
  d.zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  d.zs.avail_in = static_cast<uInt>(data.size());
  size_t produced = 0;
  // The sync flush pushes out all input and is done once the input is used up with output room
  // left, which is how zlib signals that nothing is pending. Z_FINISH then runs until
  // Z_STREAM_END, and the buffer doubles whenever it fills.
  for (int flush : {Z_SYNC_FLUSH, Z_FINISH}) {
    for (;;) {
      if (produced == out.size()) out.resize(out.size() * 2);
      d.zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
      d.zs.avail_out = static_cast<uInt>(out.size() - produced);
      int rc = deflate(&d.zs, flush);
      produced = out.size() - d.zs.avail_out;
      if (rc == Z_STREAM_ERROR) return {};
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (d.zs.avail_in == 0 && d.zs.avail_out > 0)) break;
    }
  }
  out.resize(produced);
  return out;
}

// Inflates one zlib stream into out and fails if it would exceed limit bytes. The buffer never
// grows past limit + 1, so filling that extra byte proves the output is too large. With limit 100
// and 10 input bytes, the first guess of 104 is clipped to 101, and a full 101-byte buffer fails
// on the next turn.
bool ZlibUnCompress(std::string_view data, std::string& out, size_t limit) {
  thread_local Inflater f;
  out.clear();
  if (!f.ok || inflateReset(&f.zs) != Z_OK) return false;
  f.zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  f.zs.avail_in = static_cast<uInt>(data.size());
  size_t cap = data.size() * 4 + 64;
  if (cap > limit + 1) cap = limit + 1;
  out.resize(cap);
  size_t produced = 0;
  for (;;) {
    if (produced == out.size()) {
      if (out.size() > limit) return false;  // more than the limit
      size_t grow = out.size() * 2;
      out.resize(grow > limit + 1 ? limit + 1 : grow);
    }
    f.zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    f.zs.avail_out = static_cast<uInt>(out.size() - produced);
    int rc = inflate(&f.zs, Z_NO_FLUSH);
    produced = out.size() - f.zs.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    // A full output buffer yields Z_BUF_ERROR without harm; the loop grows the buffer and tries
    // again.
    if (rc == Z_BUF_ERROR && f.zs.avail_out == 0) continue;
    return false;  // bad data, bad checksum or a stream cut short
  }
  if (produced > limit) return false;
  out.resize(produced);
  return true;
}

// Creates the file when create is set, or opens it when it already exists or create is false.
// *created is set only for a fresh file. An existing file must be a regular file and pass Load;
// otherwise its descriptor is closed and out stays empty.
Error OpenShard(const std::string& path, std::unique_ptr<SeriesShard>& out, bool create, bool* created) {
  out.reset();
  if (created) *created = false;
  if (path.empty()) return ErrWrongConfig;
  std::unique_ptr<SeriesShard> s(new SeriesShard());
  s->path_ = path;
  // With O_EXCL, an existing file fails with EEXIST, which routes it to the open path below.
  // Setting errno when create is false takes the same route.
  int fd = create ? ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0755) : -1;
  if (!create) errno = EEXIST;
  if (fd >= 0) {
    s->header_ = FileHeader{kMagicNumber, DefaultFileCapacity.load(), 0};
    unsigned char b[kHeaderSize];
    EncodeHeader(s->header_, b);
    std::unique_lock lk(s->mu_);
    if (!PWriteAll(fd, b, sizeof b, 0)) {
      // A header-less file would read as a foreign file: leave none behind.
      Error e = Error::FromErrno("failed to create file", errno);
      ::close(fd);
      ::unlink(path.c_str());
      return Error::New(e.Text(), ErrorKind::kPassing);
    }
    // Records start right after the still-empty slot area.
    s->fd_ = fd;
    s->nextOffset_ = DataStart(s->header_.FileCapacity);
    s->isOpen_ = true;
    lk.unlock();
    if (created) *created = true;
    out = std::move(s);
    return {};
  }
  if (errno != EEXIST) return Error::New(Error::FromErrno("failed to create file", errno).Text());
  fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("failed to open file", errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    Error e = Error::FromErrno("failed to open file", errno);
    ::close(fd);
    return e;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return FormatError("not a regular file");
  }
  s->fd_ = fd;
  Error e = s->Load(static_cast<uint64_t>(st.st_size));
  if (e) {
    ::close(fd);
    s->fd_ = -1;
    return e;
  }
  s->isOpen_ = true;
  out = std::move(s);
  return {};
}

// Creates the shard file or, if it already exists, opens it.
Error NewKvStore(const std::string& path, std::unique_ptr<SeriesShard>& out, bool* created) {
  return OpenShard(path, out, true, created);
}

// Opens an existing shard file only; a missing file fails with the open error.
Error OpenKvStore(const std::string& path, std::unique_ptr<SeriesShard>& out) {
  return OpenShard(path, out, false, nullptr);
}

// Reads and checks the header and the index. Header faults are format
// errors; a slot that cannot hold a record is kept with Size 0 so that the
// record alone is dropped when read.
Error SeriesShard::Load(uint64_t file_size) {
  std::unique_lock lk(mu_);
  FileHeader h;
  if (Error e = ReadHeader(fd_, h)) return e;
  // header_ must hold the new capacity first, because DecodeSlots derives the data start from it.
  header_ = h;
  // The count stays 0 until the slots are read, so a failed read leaves an empty index that agrees
  // with it.
  header_.FileDataNums = 0;
  indexs_.clear();
  nextOffset_ = DataStart(h.FileCapacity);
  firstLive_ = 0;
  if (Error e = ReadSlots(0, h.FileDataNums, file_size)) return e;
  header_.FileDataNums = h.FileDataNums;
  return {};
}

// Adds only slots appended since the last load or refresh. Delete bytes written on disk for slots
// already known are not re-read. The capacity must be unchanged and the count must not shrink; an
// equal count returns at once.
Error SeriesShard::Refresh() {
  std::unique_lock lk(mu_);
  if (!isOpen_ || fd_ < 0) return ErrNilFile;
  // Small index areas come in one read together with the header.
  const uint64_t area = DataStart(header_.FileCapacity);
  std::vector<unsigned char> raw;
  FileHeader h;
  // A file that ends early leaves raw shorter, and DecodeSlots then reads the missing slots as
  // zero.
  if (area <= 65536) {
    raw.resize(area);
    ssize_t n = PReadAll(fd_, raw.data(), raw.size(), 0);
    if (n < 0) return Error::FromErrno("read shard header", errno);
    if (n < static_cast<ssize_t>(kHeaderSize)) return ErrBadMagic;
    raw.resize(static_cast<size_t>(n));
    h = FileHeader{GetU32(raw.data()), GetU32(raw.data() + 4), GetU32(raw.data() + 8)};
  } else if (Error e = ReadHeader(fd_, h)) {
    return e;
  }
  if (h.MagicNumber != kMagicNumber || h.FileCapacity != header_.FileCapacity ||
      h.FileDataNums < header_.FileDataNums || h.FileDataNums > h.FileCapacity) {
    return FormatError("header changed under the reader");
  }
  if (h.FileDataNums == header_.FileDataNums) return {};
  // The new slots were written by this process's appender after their
  // records; a record cut short still fails its read.
  const uint64_t any_size = k4GiB;
  Error e;
  if (!raw.empty()) {
    e = DecodeSlots(raw, header_.FileDataNums, h.FileDataNums, any_size);
  } else {
    e = ReadSlots(header_.FileDataNums, h.FileDataNums, any_size);
  }
  if (e) return e;
  header_.FileDataNums = h.FileDataNums;
  return {};
}

// Reads slots [from, to) into the index.
Error SeriesShard::ReadSlots(uint32_t from, uint32_t to, uint64_t file_size) {
  // Laid out as in the file from offset 0, so that DecodeSlots finds slot i
  // at 12 + 9 * i; only the slots' part is read.
  std::vector<unsigned char> raw(kHeaderSize + size_t{kSlotSize} * to);
  // Example: from 2 and to 5 give a 57-byte buffer (12 + 45) and a 27-byte read at offset 30. The
  // first 30 bytes stay zero and are not decoded.
  const uint64_t off = kHeaderSize + uint64_t{kSlotSize} * from;
  if (to > from) {
    ssize_t n = PReadAll(fd_, raw.data() + off, raw.size() - off, off);
    if (n < 0) return Error::FromErrno("read shard index", errno);
    // Slots past the end of the file read as zero.
  }
  return DecodeSlots(raw, from, to, file_size);
}

// Checks and adds slots [from, to) of `raw` (the file's bytes from offset
// 0; bytes missing at its end read as zero). A slot that cannot hold a
// record is kept with Size 0, so that the record alone is dropped.
Error SeriesShard::DecodeSlots(const std::vector<unsigned char>& raw, uint32_t from, uint32_t to, uint64_t file_size) {
  const uint64_t start = DataStart(header_.FileCapacity);
  indexs_.reserve(to);
  unsigned char zero[kSlotSize] = {};
  for (uint32_t i = from; i < to; ++i) {
    const size_t at = kHeaderSize + size_t{kSlotSize} * i;
    const unsigned char* p = at + kSlotSize <= raw.size() ? raw.data() + at : zero;
    Index x{GetU32(p), GetU32(p + 4), p[8]};
    uint64_t end = uint64_t{x.Offset} + x.Size;
    // A slot is bad if it points into the header or slot area, is empty, exceeds kMaxRecordBytes,
    // or ends past the file or the 32-bit range.
    bool bad = x.Offset < start || x.Size == 0 || x.Size > kMaxRecordBytes || end > file_size || end > k4GiB;
    // An unknown delete byte also marks the slot bad. The slot is then treated as live, so reads
    // report it as undecodable instead of skipping it.
    if (x.Delete > 1) {
      bad = true;
      x.Delete = 0;
    }
    if (bad) {
      x.Size = 0;
    } else if (end > nextOffset_) {
      nextOffset_ = end;
    }
    indexs_.push_back(x);
  }
  while (firstLive_ < indexs_.size() && indexs_[firstLive_].Delete != 0) ++firstLive_;
  return {};
}

// Closes the descriptor unless Close or a failed open has already set it to -1.
SeriesShard::~SeriesShard() {
  if (fd_ >= 0) ::close(fd_);
}

// Starts from the cached firstLive_ and skips slots deleted since. Being const under a shared
// lock, it leaves the cache alone. Returns indexs_.size() when no live slot remains.
size_t SeriesShard::FirstLive() const {
  size_t i = firstLive_;
  while (i < indexs_.size() && indexs_[i].Delete != 0) ++i;
  return i;
}

// Writes the header last, so until it is written the file's count excludes the new slot. A failure
// at any step leaves header_, indexs_ and nextOffset_ unchanged, and the next append reuses the
// same offset and slot.
Error SeriesShard::Append(std::string_view record) {
  std::unique_lock lk(mu_);
  if (!isOpen_ || fd_ < 0) return ErrNilFile;
  if (header_.FileDataNums >= header_.FileCapacity) return ErrShardFull;
  // This limit applies to the uncompressed size; DecodeSlots applies the same constant to
  // compressed sizes.
  if (record.size() > kMaxRecordBytes) return ErrRecordTooLarge;
  std::string z = ZlibCompress(record);
  if (z.empty()) return ErrCompress;
  const uint64_t off = nextOffset_;
  // Example: a 40-byte compressed record at offset 9062 ends at 9102, far below the limit.
  if (off + z.size() > k4GiB) return ErrShardFull;  // offsets are 32-bit
  const uint32_t i = header_.FileDataNums;
  if (!PWriteAll(fd_, z.data(), z.size(), off)) return Error::FromErrno("write record", errno);
  unsigned char slot[kSlotSize];
  PutU32(slot, static_cast<uint32_t>(off));
  PutU32(slot + 4, static_cast<uint32_t>(z.size()));
  slot[8] = 0;
  if (!PWriteAll(fd_, slot, sizeof slot, kHeaderSize + uint64_t{kSlotSize} * i)) {
    return Error::FromErrno("write index", errno);
  }
  FileHeader h = header_;
  h.FileDataNums = i + 1;
  unsigned char b[kHeaderSize];
  EncodeHeader(h, b);
  if (!PWriteAll(fd_, b, sizeof b, 0)) return Error::FromErrno("write header", errno);
  header_ = h;
  indexs_.push_back(Index{static_cast<uint32_t>(off), static_cast<uint32_t>(z.size()), 0});
  nextOffset_ = off + z.size();
  return {};
}

// Reads the oldest slot not marked deleted. A slot kept with Size 0, a short read or undecodable
// data each give ErrUnCompress.
Error SeriesShard::First(std::string& out) {
  std::shared_lock lk(mu_);
  if (!isOpen_ || fd_ < 0) return ErrNilFile;
  size_t i = FirstLive();
  if (i >= indexs_.size()) return ErrNoRecordData;
  const Index x = indexs_[i];
  if (x.Size == 0) return ErrUnCompress;
  std::string z(x.Size, '\0');
  ssize_t n = PReadAll(fd_, z.data(), z.size(), x.Offset);
  if (n < 0) return Error::FromErrno("read record", errno);
  if (static_cast<size_t>(n) < z.size()) return ErrUnCompress;
  if (!ZlibUnCompress(z, out)) return ErrUnCompress;
  return {};
}

size_t SeriesShard::FirstLiveSlot() {
  std::shared_lock lk(mu_);
  return FirstLive();
}

// The slot number counts from the first slot ever appended, not from the first live one.
Error SeriesShard::At(size_t slot, std::string& out) {
  std::shared_lock lk(mu_);
  if (!isOpen_ || fd_ < 0) return ErrNilFile;
  if (slot >= indexs_.size() || indexs_[slot].Delete != 0) return ErrNoRecordData;
  const Index x = indexs_[slot];
  if (x.Size == 0) return ErrUnCompress;
  std::string z(x.Size, '\0');
  ssize_t n = PReadAll(fd_, z.data(), z.size(), x.Offset);
  if (n < 0) return Error::FromErrno("read record", errno);
  if (static_cast<size_t>(n) < z.size()) return ErrUnCompress;
  if (!ZlibUnCompress(z, out)) return ErrUnCompress;
  return {};
}

// Appends to out the records of a run of up to max live, readable slots from `from` whose data lie
// back to back, read with one pread. If slots 3 to 5 are contiguous and slot 6 is deleted, from 3
// and max 10 read from slot 3's offset to the end of slot 5. Decoding stops at the first record
// cut short or undecodable, yet the call still succeeds, so callers check how many records were
// added.
Error SeriesShard::Range(size_t from, size_t max, std::vector<std::string>& out) {
  std::shared_lock lk(mu_);
  if (!isOpen_ || fd_ < 0) return ErrNilFile;
  size_t to = from;
  while (to < indexs_.size() && to - from < max && indexs_[to].Delete == 0 && indexs_[to].Size != 0) {
    // records lie one after the other
    if (to > from && indexs_[to].Offset != uint64_t{indexs_[to - 1].Offset} + indexs_[to - 1].Size) break;
    ++to;
  }
  // When nothing is readable at from, a missing or deleted slot gives ErrNoRecordData and any
  // other case gives ErrUnCompress.
  if (to == from) {
    if (from >= indexs_.size() || indexs_[from].Delete != 0) return ErrNoRecordData;
    return ErrUnCompress;
  }
  const uint64_t begin = indexs_[from].Offset;
  const uint64_t end = uint64_t{indexs_[to - 1].Offset} + indexs_[to - 1].Size;
  std::string z(end - begin, '\0');
  ssize_t n = PReadAll(fd_, z.data(), z.size(), begin);
  if (n < 0) return Error::FromErrno("read record", errno);
  for (size_t i = from; i < to; ++i) {
    const Index& x = indexs_[i];
    if (x.Offset + uint64_t{x.Size} > begin + static_cast<uint64_t>(n)) break;  // cut short
    std::string rec;
    if (!ZlibUnCompress(std::string_view(z).substr(x.Offset - begin, x.Size), rec)) break;
    out.push_back(std::move(rec));
  }
  return {};
}

// Sets the delete byte (offset 8 in the slot) of the oldest live slot, first on disk and then in
// memory. Count and capacity stay as they are, so a deleted slot still takes room and Full does
// not change.
Error SeriesShard::DeleteFirst() {
  std::unique_lock lk(mu_);
  if (!isOpen_ || fd_ < 0) return ErrNilFile;
  size_t i = FirstLive();
  if (i >= indexs_.size()) return ErrNoRecordData;
  const unsigned char one = 1;
  if (!PWriteAll(fd_, &one, 1, kHeaderSize + uint64_t{kSlotSize} * i + 8)) {
    return Error::FromErrno("delete record", errno);
  }
  indexs_[i].Delete = 1;
  firstLive_ = i + 1;
  return {};
}

// True once the count reaches capacity; from then on Append rejects further records.
bool SeriesShard::Full() {
  std::shared_lock lk(mu_);
  return header_.FileCapacity == header_.FileDataNums;
}

// The descriptor is cleared before close, so later calls see ErrNilFile and the destructor does
// not close it again, even if close fails.
Error SeriesShard::Close() {
  if (!isOpen_ || fd_ < 0) return ErrNilFile;
  isOpen_ = false;
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return Error::FromErrno("close", errno);
  return {};
}

// Flushes the file's data to storage. The shared lock keeps Append from running during it.
Error SeriesShard::Sync() {
  std::shared_lock lk(mu_);
  if (!isOpen_ || fd_ < 0) return ErrNilFile;
  if (::fdatasync(fd_) != 0) return Error::FromErrno("fdatasync", errno);
  return {};
}

// Returns a copy taken under the shared lock, consistent with indexs_ at that moment.
FileHeader SeriesShard::Header() {
  std::shared_lock lk(mu_);
  return header_;
}

// Returns the whole index by value, including deleted slots and slots kept with Size 0.
std::vector<Index> SeriesShard::Indexs() {
  std::shared_lock lk(mu_);
  return indexs_;
}

}  // namespace seriescache
