/*
 * Tests for the shard's zlib helpers and its file format. They check the compressed stream's exact
 * framing, where appended slots and records land in the file, and how the capacity limit,
 * deletion, reopening and a second handle on the same file behave. A table of damaged files checks
 * which ones fail to open as format errors and which records still read back. Each shard test gets
 * a fresh temporary directory and sets the process-wide default capacity through CapacityScope, so
 * the expected offsets depend on that capacity.
 */
#include "seriescache/shard.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>

#include "seriescache/test_util.h"
#include "tests/support/configdb.h"

namespace seriescache {
namespace {

using testing::PutU32At;
using testing::ReadFile;
using testing::U32At;
using testing::WriteFile;

class CapacityScope {
 public:
  // exchange() installs the test's capacity and keeps the previous value in one step; the
  // destructor puts that value back, so later tests create files with the usual capacity.
  explicit CapacityScope(uint32_t c) : old_(DefaultFileCapacity.exchange(c)) {}
  ~CapacityScope() { DefaultFileCapacity.store(old_); }

 private:
  uint32_t old_;
};

// NewKvStore creates the file when it is missing. EXPECT rather than ASSERT lets the test go on,
// so a failed open returns an empty pointer that the caller must check.
std::unique_ptr<SeriesShard> MustOpen(const std::string& path) {
  std::unique_ptr<SeriesShard> s;
  Error e = NewKvStore(path, s);
  EXPECT_FALSE(e) << e.Text();
  return s;
}

TEST(ZlibTest, RecordIsOneLevel9StreamWithSyncFlushPoint) {
  const std::string data = "{\"id\":\"tag1\",\"val\":\"12.5\",\"status\":0,\"timestamp\":1700000000}";
  std::string z = ZlibCompress(data);
  // The header is 2 bytes, the sync marker 4, the empty block 2 and the checksum 4, so 12 bytes is
  // the least that the offsets below can index.
  ASSERT_GT(z.size(), 12u);
  // 0x78 0xDA is the standard zlib header for deflate with a 32 KiB window at maximum compression.
  EXPECT_EQ(static_cast<unsigned char>(z[0]), 0x78);
  EXPECT_EQ(static_cast<unsigned char>(z[1]), 0xDA);
  // ... 00 00 FF FF (sync flush), 03 00 (empty final block), Adler-32.
  EXPECT_EQ(z.substr(z.size() - 10, 4), std::string("\x00\x00\xFF\xFF", 4));
  EXPECT_EQ(z.substr(z.size() - 6, 2), std::string("\x03\x00", 2));
  // adler32 with a null buffer returns the checksum's start value, 1. The trailer stores the
  // checksum big-endian: the last byte is its low byte, the byte four from the end its high byte.
  uLong a = adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(data.data()), data.size());
  EXPECT_EQ(static_cast<unsigned char>(z[z.size() - 1]), a & 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(z[z.size() - 4]), (a >> 24) & 0xFF);

  std::string back;
  ASSERT_TRUE(ZlibUnCompress(z, back));
  EXPECT_EQ(back, data);
  // Zlib's own reader accepts it as well.
  std::string out(data.size(), '\0');
  // The buffer has exactly the original size, and Z_OK comes only when the stream reaches its end
  // inside it.
  uLongf n = out.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(z.data()), z.size()),
            Z_OK);
  EXPECT_EQ(out, data);
}

TEST(ZlibTest, EmptyRecordAndDamagedStreams) {
  std::string z = ZlibCompress("");
  ASSERT_FALSE(z.empty());
  // The "x" shows that a successful call replaces the output rather than leaving it or appending
  // to it.
  std::string back = "x";
  EXPECT_TRUE(ZlibUnCompress(z, back));
  EXPECT_EQ(back, "");

  // A 1000-byte input gives a stream long enough that cutting 3 bytes or flipping one checksum bit
  // leaves the rest intact.
  std::string good = ZlibCompress(std::string(1000, 'a'));
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"zeros", std::string(good.size(), '\0')},
      {"cut short", good.substr(0, good.size() - 3)},
      {"bad checksum", good.substr(0, good.size() - 1) + static_cast<char>(good.back() ^ 1)},
  };
  for (const auto& c : cases) EXPECT_FALSE(ZlibUnCompress(c.bytes, back)) << c.name;
  // A stream that inflates past the limit is refused.
  EXPECT_FALSE(ZlibUnCompress(good, back, 999));
  EXPECT_TRUE(ZlibUnCompress(good, back, 1000));
}

TEST(ShardTest, NewFileLayoutAndAppendPositions) {
  testsupport::TempDir dir;
  CapacityScope cap(1000);
  const std::string path = dir / "000000001.cache";
  auto s = MustOpen(path);
  ASSERT_TRUE(s);
  // E8 03 is 1000 in little-endian, and the count is 0. A new file is only the 12-byte header; the
  // zeroed slots are not written.
  EXPECT_EQ(ReadFile(path), std::string("\x51\x51\x51\x51\xE8\x03\x00\x00\x00\x00\x00\x00", 12));
  EXPECT_FALSE(s->Full());

  ASSERT_FALSE(s->Append("first"));
  ASSERT_FALSE(s->Append("second record"));
  std::string f = ReadFile(path);
  EXPECT_EQ(U32At(f, 8), 2u);
  const uint32_t off0 = U32At(f, 12), size0 = U32At(f, 16);
  // The records start right after the index area: 12 + 9 * 1000 = 9012.
  EXPECT_EQ(off0, 9012u);
  // Byte 20 is slot 0's delete flag (12 + 4 + 4).
  EXPECT_EQ(f[20], 0);
  EXPECT_EQ(U32At(f, 21), off0 + size0);  // no gap
  // Slot 1 starts at byte 21. The file ends exactly at the last record's end, so nothing is
  // padded.
  EXPECT_EQ(f.size(), U32At(f, 21) + U32At(f, 25));
  EXPECT_EQ(f.substr(off0, size0), ZlibCompress("first"));
  // Slots beyond the count stay zero.
  EXPECT_EQ(f.substr(30, 9), std::string(9, '\0'));
}

TEST(ShardTest, FullDeleteAndReopen) {
  testsupport::TempDir dir;
  CapacityScope cap(10);
  const std::string path = dir / "000000001.cache";
  auto s = MustOpen(path);
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(s->Append("r" + std::to_string(i)));
  EXPECT_TRUE(s->Full());
  const std::string before = ReadFile(path);
  // The eleventh append is refused, and the file compared byte for byte shows that it wrote
  // nothing.
  EXPECT_EQ(s->Append("r10"), ErrShardFull);
  EXPECT_EQ(ReadFile(path), before);

  std::string rec;
  for (int i = 0; i < 4; ++i) {
    ASSERT_FALSE(s->First(rec));
    EXPECT_EQ(rec, "r" + std::to_string(i));
    ASSERT_FALSE(s->DeleteFirst());
  }
  // Slot 3's delete flag is at 12 + 27 + 8 = 47; deleting the first four records set it.
  EXPECT_EQ(static_cast<unsigned char>(ReadFile(path)[12 + 9 * 3 + 8]), 1);
  ASSERT_FALSE(s->Close());
  EXPECT_EQ(s->Close(), ErrNilFile);

  // A reopened shard has the same live records in the same order.
  s = MustOpen(path);
  // Deletion never lowers the count, so the reopened shard still reports 10 and stays Full after
  // every record is deleted.
  EXPECT_EQ(s->Header().FileDataNums, 10u);
  for (int i = 4; i < 10; ++i) {
    ASSERT_FALSE(s->First(rec));
    EXPECT_EQ(rec, "r" + std::to_string(i));
    ASSERT_FALSE(s->DeleteFirst());
  }
  EXPECT_EQ(s->First(rec), ErrNoRecordData);
  EXPECT_EQ(s->DeleteFirst(), ErrNoRecordData);
  EXPECT_TRUE(s->Full());
  EXPECT_EQ(s->Header().FileDataNums, 10u);
}

TEST(ShardTest, TwoHandlesOnOneFile) {
  testsupport::TempDir dir;
  CapacityScope cap(10);
  const std::string path = dir / "000000001.cache";
  auto writer = MustOpen(path);
  ASSERT_FALSE(writer->Append("a"));
  // The reader loads the header while only "a" exists, so "b" stays unknown to it until Refresh.
  auto reader = MustOpen(path);
  ASSERT_FALSE(writer->Append("b"));
  std::string rec;
  ASSERT_FALSE(reader->First(rec));
  EXPECT_EQ(rec, "a");
  ASSERT_FALSE(reader->DeleteFirst());
  EXPECT_EQ(reader->First(rec), ErrNoRecordData);  // "b" came after the reader's load
  ASSERT_FALSE(reader->Refresh());
  ASSERT_FALSE(reader->First(rec));
  EXPECT_EQ(rec, "b");
  ASSERT_FALSE(reader->DeleteFirst());
  ASSERT_FALSE(writer->Append("c"));
  // A fresh handle reads the delete flags written through the old reader, so its first live record
  // is "c".
  reader = MustOpen(path);
  ASSERT_FALSE(reader->First(rec));
  EXPECT_EQ(rec, "c");
  // Deletions through the reader and appends through the writer touch
  // different bytes: the writer's header still counts every record.
  ASSERT_FALSE(writer->Append("d"));
  // The count on disk comes from the writer's header. The reader's deletions write only their
  // one-byte flags, so they do not clash with it.
  EXPECT_EQ(U32At(ReadFile(path), 8), 4u);
  ASSERT_FALSE(reader->Refresh());
  ASSERT_FALSE(reader->DeleteFirst());
  ASSERT_FALSE(reader->First(rec));
  EXPECT_EQ(rec, "d");
}

TEST(ShardTest, EmptyRecordRoundTrip) {
  testsupport::TempDir dir;
  auto s = MustOpen(dir / "000000001.cache");
  ASSERT_FALSE(s->Append(""));
  std::string rec = "x";
  ASSERT_FALSE(s->First(rec));
  EXPECT_EQ(rec, "");
}

TEST(ShardTest, BadPathsFail) {
  std::unique_ptr<SeriesShard> s;
  EXPECT_EQ(NewKvStore("", s), ErrWrongConfig);
  Error e = NewKvStore("/nonexistent-dir-xyz/000000001.cache", s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text().rfind("failed to create file", 0), 0u) << e.Text();
  EXPECT_FALSE(e.IsFormat());
  EXPECT_TRUE(OpenKvStore("/nonexistent-dir-xyz/000000001.cache", s).IsFormat());
}

// Damaged shard files: each row builds a file (from a good shard of five
// records "r0".."r4" at capacity 10, or from scratch) and states how the
// file opens and which records read back ("-" for a record that cannot be
// read and is dropped).
TEST(ShardTest, DamagedFiles) {
  struct Row {
    const char* name;
    std::function<void(std::string&)> damage;
    Error open_error;  // expected identity, when set
    bool format_error;
    std::vector<std::string> reads;
  };
  // Offset of slot i: the 12-byte header plus 9 bytes per earlier slot.
  const size_t slot0 = 12;
  auto slot = [&](int i) { return slot0 + 9 * i; };
  std::vector<Row> rows = {
      {"intact", [](std::string&) {}, {}, false, {"r0", "r1", "r2", "r3", "r4"}},
      {"empty file", [](std::string& f) { f.clear(); }, ErrBadMagic, true, {}},
      {"11-byte file", [](std::string& f) { f.resize(11); }, ErrBadMagic, true, {}},
      {"bad magic", [](std::string& f) { f[0] = 0x50; }, ErrBadMagic, true, {}},
      {"count above capacity", [](std::string& f) { PutU32At(f, 8, 11); }, {}, true, {}},
      {"index area beyond 4 GiB", [](std::string& f) { PutU32At(f, 4, 0x20000000); }, {}, true, {}},
      {"header only, capacity 1000",
       [](std::string& f) { f = f.substr(0, 4) + std::string("\xE8\x03\0\0\0\0\0\0", 8); },
       {},
       false,
       {}},
      {"zeroed record",
       [&](std::string& f) {
         uint32_t off = U32At(f, slot(2)), size = U32At(f, slot(2) + 4);
         std::fill(f.begin() + off, f.begin() + off + size, '\0');
       },
       {},
       false,
       {"r0", "r1", "-", "r3", "r4"}},
      {"counted record with a zero slot",
       [&](std::string& f) { std::fill(f.begin() + slot(4), f.begin() + slot(4) + 9, '\0'); },
       {},
       false,
       {"r0", "r1", "r2", "r3", "-"}},
      {"slot beyond the file",
       [&](std::string& f) { PutU32At(f, slot(1), 0xFFFFFF00); },
       {},
       false,
       {"r0", "-", "r2", "r3", "r4"}},
      {"slot inside the index area",
       [&](std::string& f) { PutU32At(f, slot(0), 4); },
       {},
       false,
       {"-", "r1", "r2", "r3", "r4"}},
      {"truncated last record",
       [](std::string& f) { f.resize(f.size() - 3); },
       {},
       false,
       {"r0", "r1", "r2", "r3", "-"}},
      {"half-written append (uncounted)",
       [](std::string& f) { f += std::string(40, '\x7f'); },
       {},
       false,
       {"r0", "r1", "r2", "r3", "r4"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::TempDir dir;
    // Each row starts from five records at capacity 10, so the records begin at 12 + 90 = 102.
    CapacityScope cap(10);
    const std::string path = dir / "000000001.cache";
    {
      auto s = MustOpen(path);
      for (int i = 0; i < 5; ++i) ASSERT_FALSE(s->Append("r" + std::to_string(i)));
    }
    std::string f = ReadFile(path);
    row.damage(f);
    WriteFile(path, f);
    std::unique_ptr<SeriesShard> s;
    Error e = NewKvStore(path, s);
    // Rows with an expected open error must fail as format errors and leave no handle. The file
    // must also be unchanged, although NewKvStore creates files that are missing.
    if (row.open_error || row.format_error) {
      ASSERT_TRUE(e);
      if (row.open_error) {
        EXPECT_EQ(e, row.open_error) << e.Text();
      }
      EXPECT_TRUE(e.IsFormat()) << e.Text();
      EXPECT_FALSE(s);
      EXPECT_EQ(ReadFile(path), f);  // opening never writes
      continue;
    }
    ASSERT_FALSE(e) << e.Text();
    for (const auto& want : row.reads) {
      std::string rec;
      Error r = s->First(rec);
      // "-" marks a slot whose bytes cannot be decompressed. First reports ErrUnCompress for it
      // rather than skipping it.
      if (want == std::string("-")) {
        EXPECT_EQ(r, ErrUnCompress);
      } else {
        EXPECT_FALSE(r) << r.Text();
        EXPECT_EQ(rec, want);
      }
      // DeleteFirst succeeds on an unreadable record too, so one damaged record does not block the
      // records behind it.
      ASSERT_FALSE(s->DeleteFirst());
    }
    std::string rec;
    EXPECT_EQ(s->First(rec), ErrNoRecordData);
    // Appends after damage never overwrite a record that is still readable.
    if (!s->Full()) {
      ASSERT_FALSE(s->Append("new"));
      // A second handle reloads from disk, so the check sees what was written to the file and not
      // this handle's memory. Every earlier record was deleted, so "new" must be the first live
      // one.
      auto again = MustOpen(path);
      std::vector<Index> idx = again->Indexs();
      ASSERT_FALSE(idx.empty());
      std::string last;
      ASSERT_FALSE(again->First(last)) << row.name;
      EXPECT_EQ(last, "new");
    }
  }
}

}  // namespace
}  // namespace seriescache
