#include "seriescache/seriescache.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include "seriescache/test_util.h"
#include "seriescache/zipfile.h"
#include "tests/support/configdb.h"

namespace seriescache {
namespace {

namespace fs = std::filesystem;
using testing::DiagLines;
using testing::PutU32At;
using testing::ReadFile;
using testing::U32At;
using testing::WriteFile;

std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::shared_ptr<ISeriesCache> Open(const std::string& root, const std::string& name, uint32_t cap,
                                   uint32_t size = 1 << 30) {
  std::shared_ptr<ISeriesCache> c;
  Error e = New(root, name, cap, size, c);
  EXPECT_FALSE(e) << e.Text();
  return c;
}

std::string Rec(int i) { return "record-" + std::to_string(i); }

// Pops until the store reports an error; the records popped.
std::vector<std::string> Drain(ISeriesCache& c, Error* last = nullptr) {
  std::vector<std::string> out;
  for (;;) {
    std::string r;
    Error e = c.PopFrontRecord(r);
    if (e) {
      if (last) *last = e;
      return out;
    }
    out.push_back(r);
  }
}

std::vector<std::string> Recs(int from, int to) {
  std::vector<std::string> v;
  for (int i = from; i <= to; ++i) v.push_back(Rec(i));
  return v;
}

class StoreTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp;
  DiagLines diag;
  std::string Dir(const std::string& name = "link1") { return tmp / name; }
};

TEST_F(StoreTest, MissingDirectoryIsCreatedAndEmptyStorePops) {
  auto c = Open(tmp / "a/b", "link1", 10);
  ASSERT_TRUE(c);
  EXPECT_TRUE(fs::is_directory(tmp / "a/b/link1"));
  EXPECT_TRUE(diag.Has("scan cache directory occur error " + tmp / "a/b/link1" + " no cache file in directory"))
      << diag.All();
  std::string r;
  EXPECT_EQ(c->PopFrontRecord(r), ErrNoCacheFile);
  EXPECT_EQ(c->PeekFrontRecord(r), ErrNoCacheFile);
  EXPECT_TRUE(diag.Has("pop record occur error no cache file in directory"));
  ASSERT_FALSE(c->PushBackRecord("x"));
  EXPECT_EQ(Files(tmp / "a/b/link1"), std::vector<std::string>{"000000001.cache"});
}

TEST_F(StoreTest, BadStoreNamesAreRefused) {
  for (std::string name : {"", ".", "..", "a/b", "../x"}) {
    std::shared_ptr<ISeriesCache> c;
    EXPECT_TRUE(New(tmp.path(), name, 10, 0, c)) << name;
    EXPECT_FALSE(c);
  }
  // A root that cannot become a directory.
  WriteFile(tmp / "file", "x");
  std::shared_ptr<ISeriesCache> c;
  EXPECT_TRUE(New(tmp / "file", "link", 10, 0, c));
  EXPECT_TRUE(diag.Has("create cache database directory err:"));
}

TEST_F(StoreTest, LifecycleAtCapacityTenAcrossArchiveAndExtraction) {
  auto c = Open(tmp.path(), "link1", 10);
  for (int i = 1; i <= 9; ++i) ASSERT_FALSE(c->PushBackRecord(Rec(i)));
  EXPECT_EQ(Files(Dir()), std::vector<std::string>{"000000001.cache"});
  ASSERT_FALSE(c->PushBackRecord(Rec(10)));
  EXPECT_EQ(Files(Dir()), std::vector<std::string>{"000000001.zip"});
  ASSERT_FALSE(c->PushBackRecord(Rec(11)));
  EXPECT_EQ(Files(Dir()), (std::vector<std::string>{"000000001.zip", "000000002.cache"}));

  std::string r;
  ASSERT_FALSE(c->PeekFrontRecord(r));
  EXPECT_EQ(r, Rec(1));
  EXPECT_TRUE(diag.Has("unzip file success 000000001.zip"));
  EXPECT_EQ(Files(Dir()), (std::vector<std::string>{"000000001.cache", "000000002.cache"}));
  for (int i = 1; i <= 10; ++i) {
    ASSERT_FALSE(c->PopFrontRecord(r));
    EXPECT_EQ(r, Rec(i));
  }
  diag.Clear();
  ASSERT_FALSE(c->PopFrontRecord(r));
  EXPECT_EQ(r, Rec(11));
  EXPECT_TRUE(diag.Has("no Record Data"));
  EXPECT_TRUE(diag.Has("success remove 000000001.cache"));
  EXPECT_EQ(Files(Dir()), std::vector<std::string>{"000000002.cache"});

  // The only shard read empty: the pop fails, a later push is read.
  diag.Clear();
  EXPECT_EQ(c->PopFrontRecord(r), ErrNoRecordData);
  EXPECT_TRUE(diag.Has("pop record occur error no Record Data"));
  ASSERT_FALSE(c->PushBackRecord(Rec(12)));
  ASSERT_FALSE(c->PopFrontRecord(r));
  EXPECT_EQ(r, Rec(12));

  // The archive holds one Deflate entry named after the shard.
  for (int i = 13; i <= 20; ++i) ASSERT_FALSE(c->PushBackRecord(Rec(i)));
  EXPECT_EQ(Files(Dir()), std::vector<std::string>{"000000002.zip"});
  std::string zip = ReadFile(Dir() + "/000000002.zip");
  EXPECT_EQ(zip.substr(0, 4), "PK\x03\x04");
  EXPECT_EQ(U32At(zip, 8) & 0xFFFF, 8u);  // method: Deflate
  EXPECT_EQ(zip.substr(30, 15), "000000002.cache");
  EXPECT_EQ(Drain(*c), Recs(13, 20));
}

TEST_F(StoreTest, PeekKeepsDeleteRemovesAndCloseReopens) {
  auto c = Open(tmp.path(), "link1", 10);
  for (int i = 1; i <= 25; ++i) ASSERT_FALSE(c->PushBackRecord(Rec(i)));
  std::string r;
  ASSERT_FALSE(c->PeekFrontRecord(r));
  ASSERT_FALSE(c->PeekFrontRecord(r));
  EXPECT_EQ(r, Rec(1));
  c->DeleteFrontRecord();
  c->Close();
  ASSERT_FALSE(c->PeekFrontRecord(r));
  EXPECT_EQ(r, Rec(2));
  c->Close();
  ASSERT_FALSE(c->PushBackRecord(Rec(26)));
  EXPECT_EQ(Drain(*c), Recs(2, 26));
  c->DeleteFrontRecord();  // nothing left: logged only
  EXPECT_TRUE(diag.Has("delete cache occur error"));
}

TEST_F(StoreTest, OrderKeptAcrossReopen) {
  {
    auto c = Open(tmp.path(), "link1", 10);
    for (int i = 1; i <= 37; ++i) ASSERT_FALSE(c->PushBackRecord(Rec(i)));
    std::string r;
    for (int i = 1; i <= 14; ++i) ASSERT_FALSE(c->PopFrontRecord(r));
  }
  {
    auto c = Open(tmp.path(), "link1", 10);
    std::string r;
    for (int i = 15; i <= 20; ++i) {
      ASSERT_FALSE(c->PopFrontRecord(r));
      EXPECT_EQ(r, Rec(i));
    }
    for (int i = 38; i <= 45; ++i) ASSERT_FALSE(c->PushBackRecord(Rec(i)));
  }
  auto c = Open(tmp.path(), "link1", 10);
  EXPECT_EQ(Drain(*c), Recs(21, 45));
  // New shards continue after the highest id.
  ASSERT_FALSE(c->PushBackRecord(Rec(46)));
  EXPECT_EQ(Files(Dir()).back(), "000000005.cache");
}

// A windowed reader: reads ahead within the oldest shard, across archives
// and appends to the shard being written, and removes only the record it
// names as the oldest.
TEST_F(StoreTest, ReadAheadWithPlacesAndRemovalOfTheNamedOldest) {
  auto c = Open(tmp.path(), "link1", 10);
  for (int i = 1; i <= 25; ++i) ASSERT_FALSE(c->PushBackRecord(Rec(i)));
  std::vector<RefRecord> got;
  ASSERT_FALSE(c->PeekRecords(0, 4, got));
  ASSERT_EQ(got.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i].data, Rec(i + 1));
  // past the first four, up to the end of the oldest (archived) shard
  std::vector<RefRecord> more;
  ASSERT_FALSE(c->PeekRecords(4, 64, more));
  ASSERT_EQ(more.size(), 6u);
  EXPECT_EQ(more.back().data, Rec(10));
  EXPECT_EQ(more.front().at.slot, got.back().at.slot + 1);
  // the second record is not the oldest: nothing removed
  EXPECT_EQ(c->DeleteFrontRecordAt(got[1].at), ErrNotFront);
  std::string r;
  ASSERT_FALSE(c->PeekFrontRecord(r));
  EXPECT_EQ(r, Rec(1));
  // removing all ten in order moves on to the next shard
  ASSERT_FALSE(c->DeleteFrontRecordAt(got[0].at));
  EXPECT_EQ(c->DeleteFrontRecordAt(got[0].at), ErrNotFront);  // no second removal
  for (size_t i = 1; i < got.size(); ++i) ASSERT_FALSE(c->DeleteFrontRecordAt(got[i].at));
  for (const auto& m : more) ASSERT_FALSE(c->DeleteFrontRecordAt(m.at));
  got.clear();
  ASSERT_FALSE(c->PeekRecords(0, 100, got));
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(got.front().data, Rec(11));
  // the shard being written: records pushed after it was read are seen
  for (const auto& g : got) ASSERT_FALSE(c->DeleteFrontRecordAt(g.at));
  got.clear();
  ASSERT_FALSE(c->PeekRecords(0, 100, got));
  ASSERT_EQ(got.size(), 5u);
  ASSERT_FALSE(c->PushBackRecord(Rec(26)));
  more.clear();
  ASSERT_FALSE(c->PeekRecords(5, 100, more));
  ASSERT_EQ(more.size(), 1u);
  EXPECT_EQ(more[0].data, Rec(26));
  // a reopened store gives the same places
  c->Close();
  more.clear();
  ASSERT_FALSE(c->PeekRecords(0, 2, more));
  ASSERT_EQ(more.size(), 2u);
  EXPECT_EQ(more[0].at, got[0].at);
  ASSERT_FALSE(c->DeleteFrontRecordAt(got[0].at));
  EXPECT_EQ(Drain(*c), Recs(22, 26));
  got.clear();
  EXPECT_TRUE(c->PeekRecords(0, 10, got));  // empty: the error of a peek
  EXPECT_TRUE(got.empty());
}

// A reader with a cursor goes on from the end of the oldest shard into the
// next one (extracting its archive) while the oldest still has records, at
// most one shard ahead; removal in order moves on from a finished shard to
// the next; a cursor that is no longer in the store reads nothing.
TEST_F(StoreTest, CursorReadsAcrossShardEnds) {
  auto c = Open(tmp.path(), "link1", 10);
  for (int i = 1; i <= 25; ++i) ASSERT_FALSE(c->PushBackRecord(Rec(i)));  // 1-10, 11-20 archived
  std::vector<RefRecord> got;
  ASSERT_FALSE(c->PeekAfter({}, 4, got));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got.front().data, Rec(1));
  // past the oldest shard's end into the next one, and no farther than it
  ASSERT_FALSE(c->PeekAfter(got.back().at, 64, got));
  ASSERT_EQ(got.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(got[i].data, Rec(i + 1)) << i;
  EXPECT_NE(got[10].at.shard, got[9].at.shard);
  std::vector<RefRecord> none;
  ASSERT_FALSE(c->PeekAfter(got.back().at, 64, none));
  EXPECT_TRUE(none.empty());
  // the first of the next shard is not the oldest while the oldest has records
  EXPECT_EQ(c->DeleteFrontRecordAt(got[10].at), ErrNotFront);
  for (int i = 0; i < 12; ++i) ASSERT_FALSE(c->DeleteFrontRecordAt(got[i].at)) << i;
  // a removed record is no cursor any more
  EXPECT_EQ(c->PeekAfter(got[5].at, 64, none), ErrNotFront);
  // the newest shard, with what is pushed after it was read
  ASSERT_FALSE(c->PeekAfter(got.back().at, 64, got));
  ASSERT_EQ(got.size(), 25u);
  ASSERT_FALSE(c->PushBackRecord(Rec(26)));
  ASSERT_FALSE(c->PeekAfter(got.back().at, 64, got));
  ASSERT_EQ(got.size(), 26u);
  EXPECT_EQ(got.back().data, Rec(26));
  // a reopened store gives the same places
  c->Close();
  none.clear();
  ASSERT_FALSE(c->PeekAfter(got[19].at, 2, none));
  ASSERT_EQ(none.size(), 2u);
  EXPECT_EQ(none[0].at, got[20].at);
  EXPECT_EQ(none[0].data, Rec(21));
  for (size_t i = 12; i < got.size(); ++i) ASSERT_FALSE(c->DeleteFrontRecordAt(got[i].at)) << i;
  EXPECT_TRUE(Drain(*c).empty());
}

// Record i of 2 KiB that does not compress: 10 of them make a shard of about
// 20 KiB.
std::string IncompressibleRec(int i) {
  uint32_t x = static_cast<uint32_t>(i) * 2654435761u;
  std::string s = Rec(i) + ":";
  while (s.size() < 2048) {
    x = x * 1103515245 + 12345;
    s += static_cast<char>(x >> 16);
  }
  return s;
}

// The size limit drops the oldest shards while a reader has records of them
// on their way: its removals and its cursor fail, and no record it has not
// read is removed.
TEST_F(StoreTest, CursorIntoDroppedShardsRemovesNothing) {
  auto c = Open(tmp.path(), "link1", 0, 1000);  // 10-record shards of about 20 KiB, at most 100 KiB
  auto rec = IncompressibleRec;
  int pushed = 0;
  while (pushed < 30) ASSERT_FALSE(c->PushBackRecord(rec(++pushed)));
  std::vector<RefRecord> got;
  ASSERT_FALSE(c->PeekAfter({}, 15, got));
  ASSERT_EQ(got.size(), 15u);
  ASSERT_TRUE(got[0].data == rec(1));
  ASSERT_FALSE(c->DeleteFrontRecordAt(got[0].at));
  // enough pushes that the shards read from are dropped
  while (pushed < 90) ASSERT_FALSE(c->PushBackRecord(rec(++pushed)));
  ASSERT_TRUE(diag.Has("success remove 000000002.cache")) << diag.All();  // extracted by the read-ahead
  std::vector<RefRecord> none;
  EXPECT_EQ(c->PeekAfter(got.back().at, 64, none), ErrNotFront);
  EXPECT_TRUE(none.empty());
  for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(c->DeleteFrontRecordAt(got[i].at), ErrNotFront) << i;
  auto left = Drain(*c);
  ASSERT_FALSE(left.empty());
  EXPECT_EQ(left.size() % 10, 0u);  // whole shards: none of the new oldest removed
  const int first = pushed - static_cast<int>(left.size()) + 1;
  EXPECT_GT(first, 20);
  for (size_t i = 0; i < left.size(); ++i) EXPECT_TRUE(left[i] == rec(first + static_cast<int>(i))) << i;
}

TEST_F(StoreTest, SizeLimitDropsOldestShards) {
  // 1000 is raised to 102400; records of 2 KiB that do not compress make
  // shards of about 20 KiB.
  auto c = Open(tmp.path(), "link1", 0, 1000);
  auto rec = IncompressibleRec;
  for (int i = 1; i <= 200; ++i) ASSERT_FALSE(c->PushBackRecord(rec(i)));
  std::vector<std::string> paths;
  for (const auto& f : Files(Dir())) paths.push_back(Dir() + "/" + f);
  uint64_t total = GetFilesByteSize(paths);
  EXPECT_LE(total, 102400u);
  EXPECT_GT(total, 102400u - 25000u);
  EXPECT_TRUE(diag.Has("success remove 000000001.zip"));
  // What is left comes out in order and ends with the newest record.
  auto left = Drain(*c);
  ASSERT_FALSE(left.empty());
  EXPECT_TRUE(left.back() == rec(200));
  EXPECT_EQ(left.size() % 10, 0u);
  const int first = 200 - static_cast<int>(left.size()) + 1;
  for (size_t i = 0; i < left.size(); ++i) EXPECT_TRUE(left[i] == rec(first + static_cast<int>(i))) << i;
}

TEST_F(StoreTest, ScanIgnoresForeignNamesAndCleansTempFiles) {
  fs::create_directories(Dir());
  for (const char* n :
       {"12345.cache", "000000001.txt", "abc.zip", "tervanTmp.cache", "tervanTmp.zip", "tervanTmp.zip.Xa12bc"}) {
    WriteFile(Dir() + "/" + n, "junk junk junk");
  }
  WriteFile(Dir() + "/000000007.cache", "not a shard file");
  fs::create_directories(Dir() + "/000000009.cache");
  auto c = Open(tmp.path(), "link1", 10);
  EXPECT_EQ(Files(Dir()), (std::vector<std::string>{"000000001.txt", "000000007.cache", "000000009.cache",
                                                    "12345.cache", "abc.zip"}));
  std::string r;
  EXPECT_EQ(c->PopFrontRecord(r), ErrNoCacheFile);
  ASSERT_FALSE(c->PushBackRecord("x"));
  EXPECT_TRUE(fs::exists(Dir() + "/000000001.cache"));
  EXPECT_EQ(ReadFile(Dir() + "/000000007.cache"), "not a shard file");
}

TEST_F(StoreTest, CapacityIsProcessWide) {
  auto a = Open(tmp.path(), "a", 10);
  ASSERT_FALSE(a->PushBackRecord("a1"));
  auto b = Open(tmp.path(), "b", 20);
  ASSERT_FALSE(b->PushBackRecord("b1"));
  for (int i = 2; i <= 10; ++i) ASSERT_FALSE(a->PushBackRecord("a"));
  ASSERT_FALSE(a->PushBackRecord("a11"));  // a new shard of a: capacity 20
  EXPECT_EQ(U32At(ReadFile(Dir("a") + "/000000002.cache"), 4), 20u);
  EXPECT_EQ(U32At(ReadFile(Dir("b") + "/000000001.cache"), 4), 20u);
  EXPECT_FALSE(fs::exists(Dir("a") + "/000000001.cache"));  // archived at 10
}

// Damaged store folders: each row writes a first shard (records 1..10 at
// capacity 10, archived, or 1..5 as a shard file) and a second shard with
// records 11..15, damages the first, and states what the store reads back
// and which files stay.
TEST_F(StoreTest, DamagedFiles) {
  struct Row {
    const char* name;
    bool archive_first;  // first shard archived (10 records) or a file (5)
    std::function<void(const std::string& dir)> damage;
    std::vector<std::string> reads;
    std::vector<std::string> left;  // files left once read empty
    const char* line;               // a diagnostic line expected
  };
  auto edit = [](const std::string& path, const std::function<void(std::string&)>& f) {
    std::string s = ReadFile(path);
    f(s);
    WriteFile(path, s);
  };
  const std::string c1 = "000000001.cache";
  std::vector<std::string> second = Recs(11, 15);
  auto with = [&](std::vector<std::string> a) {
    a.insert(a.end(), second.begin(), second.end());
    return a;
  };
  std::vector<Row> rows = {
      {"intact archive", true, [](const std::string&) {}, with(Recs(1, 10)), {"000000002.cache"}, nullptr},
      {"intact shard", false, [](const std::string&) {}, with(Recs(1, 5)), {"000000002.cache"}, nullptr},
      {"empty file",
       false,
       [&](const std::string& d) { WriteFile(d + "/" + c1, ""); },
       second,
       {c1, "000000002.cache"},
       "validate cache file occur error EOF"},
      {"11-byte file",
       false,
       [&](const std::string& d) { edit(d + "/" + c1, [](std::string& s) { s.resize(11); }); },
       second,
       {"000000002.cache"},
       "create new read store engine occur error"},
      {"7-byte file",
       false,
       [&](const std::string& d) { edit(d + "/" + c1, [](std::string& s) { s.resize(7); }); },
       second,
       {c1, "000000002.cache"},
       "validate cache file occur error unexpected EOF"},
      {"bad magic",
       false,
       [&](const std::string& d) { edit(d + "/" + c1, [](std::string& s) { s[3] = 0; }); },
       second,
       {c1, "000000002.cache"},
       nullptr},
      {"count above capacity",
       false,
       [&](const std::string& d) { edit(d + "/" + c1, [](std::string& s) { PutU32At(s, 8, 99); }); },
       second,
       {"000000002.cache"},
       "create new read store engine occur error"},
      {"zeroed record",
       false,
       [&](const std::string& d) {
         edit(d + "/" + c1, [](std::string& s) {
           uint32_t off = U32At(s, 12 + 9 * 2), size = U32At(s, 12 + 9 * 2 + 4);
           std::fill(s.begin() + off, s.begin() + off + size, '\0');
         });
       },
       with({Rec(1), Rec(2), Rec(4), Rec(5)}),
       {"000000002.cache"},
       "Retry read again"},
      {"truncated last record",
       false,
       [&](const std::string& d) { edit(d + "/" + c1, [](std::string& s) { s.resize(s.size() - 4); }); },
       with(Recs(1, 4)),
       {"000000002.cache"},
       "Retry read again"},
      {"archive cut short",
       true,
       [&](const std::string& d) { edit(d + "/000000001.zip", [](std::string& s) { s.resize(s.size() / 2); }); },
       second,
       {"000000002.cache"},
       "out: unzip file occur error 000000001.zip"},
      {"archive without its entry",
       true,
       [&](const std::string& d) {
         WriteFile(d + "/../other.cache", "other");
         ASSERT_FALSE(ZipFlatFiles(d + "/000000001.zip", {d + "/../other.cache"}));
       },
       second,
       {"000000002.cache"},
       "not found this file 000000001.cache"},
      {"shard and archive both present (crash while archiving)",
       true,
       [&](const std::string& d) {
         // The shard as it was before archiving: extract it beside the archive.
         ASSERT_FALSE(UnFileFromZip(d + "/000000001.zip", c1, d + "/" + c1));
       },
       with(Recs(1, 10)),
       {"000000002.cache"},
       "success remove 000000001.zip"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::TempDir t;
    const std::string d = t / "s";
    {
      auto c = Open(t.path(), "s", 10);
      int n = row.archive_first ? 10 : 5;
      for (int i = 1; i <= n; ++i) ASSERT_FALSE(c->PushBackRecord(Rec(i)));
      c->Close();
    }
    if (!row.archive_first) {
      fs::rename(d + "/" + c1, t / "keep");
    } else {
      fs::rename(d + "/000000001.zip", t / "keep");
    }
    {
      // The second shard, made in the emptied folder and renamed.
      auto c = Open(t.path(), "s", 10);
      for (int i = 11; i <= 15; ++i) ASSERT_FALSE(c->PushBackRecord(Rec(i)));
    }
    fs::rename(d + "/" + c1, d + "/000000002.cache");
    fs::rename(t / "keep", d + "/" + (row.archive_first ? std::string("000000001.zip") : c1));
    row.damage(d);
    diag.Clear();
    auto c = Open(t.path(), "s", 10);
    Error last;
    EXPECT_EQ(Drain(*c, &last), row.reads) << diag.All();
    EXPECT_EQ(last, ErrNoRecordData) << last.Text();
    c.reset();
    auto left = Files(d);
    EXPECT_EQ(left, row.left);
    if (row.line) {
      EXPECT_TRUE(diag.Has(row.line)) << diag.All();
    }
  }
}

}  // namespace
}  // namespace seriescache

namespace seriescache {
namespace {

// A pop that meets a passing failure (here: out of file descriptors while
// extracting an archive) fails and deletes nothing; it works once the
// condition is gone.
TEST(StorePassingErrorTest, OutOfDescriptorsKeepsTheArchive) {
  testsupport::TempDir tmp;
  {
    auto c = Open(tmp.path(), "s", 10);
    for (int i = 1; i <= 15; ++i) ASSERT_FALSE(c->PushBackRecord(Rec(i)));
  }
  const std::string zip = tmp / "s/000000001.zip";
  ASSERT_TRUE(fs::exists(zip));
  std::fflush(nullptr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    diag::SetSink([](bool, const std::string&) {});
    std::shared_ptr<ISeriesCache> c;
    if (New(tmp.path(), "s", 10, 1u << 30, c)) ::_exit(10);
    // Use up every descriptor but none more.
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = 64;
    ::setrlimit(RLIMIT_NOFILE, &rl);
    std::vector<int> fds;
    for (int fd; (fd = ::dup(0)) >= 0;) fds.push_back(fd);
    std::string r;
    Error e = c->PopFrontRecord(r);
    if (!e) ::_exit(11);
    if (e.IsFormat()) ::_exit(12);
    if (!fs::exists(zip)) ::_exit(13);
    for (int fd : fds) ::close(fd);
    if (c->PopFrontRecord(r) || r != Rec(1)) ::_exit(14);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto c = Open(tmp.path(), "s", 10);
  EXPECT_EQ(Drain(*c), Recs(2, 15));
}

}  // namespace
}  // namespace seriescache

namespace seriescache {
namespace {

TEST(StoreOptionsTest, EveryFlushPolicyKeepsTheQueue) {
  struct Case {
    uint32_t ms, every;
  } cases[] = {{0, 0}, {200, 0}, {1, 3}};
  for (const auto& cs : cases) {
    SCOPED_TRACE(std::to_string(cs.ms) + "/" + std::to_string(cs.every));
    testsupport::TempDir tmp;
    Options opt;
    opt.sync_interval_ms = cs.ms;
    opt.sync_every_records = cs.every;
    {
      std::shared_ptr<ISeriesCache> c;
      ASSERT_FALSE(New(tmp.path(), "s", 10, 0, c, opt));
      for (int i = 1; i <= 25; ++i) ASSERT_FALSE(c->PushBackRecord(Rec(i)));
      std::string r;
      ASSERT_FALSE(c->PopFrontRecord(r));
      EXPECT_EQ(r, Rec(1));
    }
    auto c = Open(tmp.path(), "s", 10);
    EXPECT_EQ(Drain(*c), Recs(2, 25));
  }
}

}  // namespace
}  // namespace seriescache

namespace seriescache {
namespace {

// The timed flush runs on the worker pool while pushes go on, and a store
// that goes away while a flush runs waits for it: nothing is lost, nothing
// runs on a freed store (the sanitizer builds watch the second part).
TEST(StoreOptionsTest, TimedFlushBesidePushesAndClose) {
  testsupport::TempDir tmp;
  Options opt;
  opt.sync_interval_ms = 1;
  int pushed = 0;
  for (int round = 0; round < 20; ++round) {
    std::shared_ptr<ISeriesCache> c;
    ASSERT_FALSE(New(tmp.path(), "s", 10, 0, c, opt));
    for (int i = 0; i < 30; ++i) {
      ASSERT_FALSE(c->PushBackRecord(Rec(++pushed)));
      if (i % 10 == round % 10) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  auto c = Open(tmp.path(), "s", 10);
  EXPECT_EQ(Drain(*c), Recs(1, pushed));
}

}  // namespace
}  // namespace seriescache

namespace seriescache {
namespace {

// Appends that fail for a passing cause (here: the file may not grow, as on
// a full disk) fail each push, but a burst of them writes one line, not one
// each; the records before and after are kept.
TEST(StorePassingErrorTest, FailedAppendsWriteOneLineABurst) {
  testsupport::TempDir tmp;
  int lines[2];
  ASSERT_EQ(::pipe(lines), 0);
  std::fflush(nullptr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(lines[0]);
    std::string seen;
    diag::SetSink([&](bool, const std::string& line) { seen += line + "\n"; });
    auto report = [&](int code) {
      (void)!::write(lines[1], seen.data(), seen.size());
      ::_exit(code);
    };
    std::shared_ptr<ISeriesCache> c;
    if (New(tmp.path(), "s", 1000, 1u << 30, c)) report(10);
    if (c->PushBackRecord(Rec(1))) report(11);
    std::string shard;
    for (const auto& e : fs::directory_iterator(tmp / "s"))
      if (e.path().extension() == ".cache") shard = e.path();
    if (shard.empty()) report(12);
    // no file of this process may grow past the shard's size
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit rl{};
    ::getrlimit(RLIMIT_FSIZE, &rl);
    const rlimit before = rl;
    rl.rlim_cur = fs::file_size(shard);
    ::setrlimit(RLIMIT_FSIZE, &rl);
    for (int i = 0; i < 50; ++i) {
      if (!c->PushBackRecord(Rec(100 + i))) report(13);
    }
    ::setrlimit(RLIMIT_FSIZE, &before);
    if (c->PushBackRecord(Rec(2))) report(14);
    report(0);
  }
  ::close(lines[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(lines[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(lines[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << out;
  size_t failed = 0;
  for (size_t p = out.find("push record occur error"); p != std::string::npos;
       p = out.find("push record occur error", p + 1))
    ++failed;
  EXPECT_EQ(failed, 1u) << out;
  EXPECT_NE(out.find("File too large"), std::string::npos) << out;
  auto c = Open(tmp.path(), "s", 1000);
  EXPECT_EQ(Drain(*c), Recs(1, 2));
}

}  // namespace
}  // namespace seriescache
