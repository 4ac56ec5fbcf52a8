#include "right/outputs/mqttService/topics/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "right/outputs/mqttService/topics/fulldisk_store.h"
#include "tests/support/configdb.h"

namespace right::outputs::mqttService::topics {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(StoreManager, ClearHistoryKeepsListedStoresAndFiles) {
  testsupport::TempDir tmp;
  const std::string root = tmp / "mqttCache";
  for (const char* d : {"linkA", "linkB", "gone", "old link"}) fs::create_directories(root + "/" + d + "/inner");
  std::ofstream(root + "/gone/000000001.cache") << "x";
  std::ofstream(root + "/note.txt") << "kept";
  fs::create_directories(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", root + "/alink");

  storeManager m(root);
  m.ClearHistory({});  // no names: nothing
  EXPECT_EQ(Entries(root).size(), 6u);
  m.ClearHistory({"linkA", "linkB", "missing"});
  EXPECT_THAT(Entries(root), ElementsAre("alink", "linkA", "linkB", "note.txt"));
  EXPECT_TRUE(fs::exists(tmp / "elsewhere"));

  storeManager none(tmp / "no-such-root");
  none.ClearHistory({"linkA"});  // nothing to remove, no failure
}

TEST(StoreManager, OpensEveryStoreItCanAndSkipsUnusableNames) {
  testsupport::TempDir tmp;
  const std::string root = tmp / "mqttCache";
  fs::create_directories(root);
  std::ofstream(root + "/blocked") << "a file where the store folder should be";

  storeManager m(root);
  m.initStoreDB({"first", "blocked", "../escape", "a/b", "", "last"});
  EXPECT_TRUE(m.HasStore("first"));
  EXPECT_FALSE(m.HasStore("blocked"));
  EXPECT_FALSE(m.HasStore("../escape"));
  EXPECT_FALSE(m.HasStore("a/b"));
  EXPECT_TRUE(m.HasStore("last"));  // a failed store does not stop the others
  EXPECT_FALSE(fs::exists(tmp / "escape"));

  EXPECT_EQ(m.StoreHistory("a/b", "p"), "open a/b store failure");
  std::string out;
  EXPECT_EQ(m.FirstRowHistory("nolink", out), "open nolink failure");
  auto step = m.SendFirstRowHistory("nolink", [](const std::string&) { return Error(); });
  EXPECT_FALSE(step.fetched);
  EXPECT_EQ(step.err, "open nolink failure");
}

TEST(StoreManager, DrainStepRemovesOnlyWhatWasSent) {
  testsupport::TempDir tmp;
  storeManager m(tmp / "mqttCache");
  m.initStoreDB({"L"});
  std::string out;
  EXPECT_EQ(m.FirstRowHistory("L", out), "no cache file in directory");
  ASSERT_FALSE(m.StoreHistory("L", "one"));
  ASSERT_FALSE(m.StoreHistory("L", std::string("t\0wo", 4)));
  ASSERT_FALSE(m.StoreHistory("L", "three"));

  std::vector<std::string> sent;
  auto ok = [&](const std::string& p) {
    sent.push_back(p);
    return Error();
  };
  auto fail = [&](const std::string& p) {
    sent.push_back(p);
    return Error("broker gone");
  };
  auto s = m.SendFirstRowHistory("L", ok);
  EXPECT_TRUE(s.fetched);
  EXPECT_FALSE(s.err);
  s = m.SendFirstRowHistory("L", fail);
  EXPECT_TRUE(s.fetched);
  EXPECT_EQ(s.err, "broker gone");
  s = m.SendFirstRowHistory("L", ok);  // the failed one again
  s = m.SendFirstRowHistory("L", ok);
  s = m.SendFirstRowHistory("L", ok);
  EXPECT_FALSE(s.fetched);
  ASSERT_TRUE(s.err);
  EXPECT_THAT(sent, ElementsAre("one", std::string("t\0wo", 4), std::string("t\0wo", 4), "three"));

  // Survives a new manager (a restart of the gateway).
  ASSERT_FALSE(m.StoreHistory("L", "after"));
  storeManager again(tmp / "mqttCache");
  again.initStoreDB({"L"});
  ASSERT_FALSE(again.FirstRowHistory("L", out));
  EXPECT_EQ(out, "after");
}

TEST(StoreManager, ConcurrentDrainsAndPushesLoseNothing) {
  testsupport::TempDir tmp;
  storeManager m(tmp / "mqttCache");
  m.initStoreDB({"L"});
  constexpr int kCount = 3000;  // several shards of 1000
  std::mutex mu;
  std::vector<std::string> got;
  std::atomic<bool> pushing{true};
  std::jthread pusher([&] {
    for (int i = 0; i < kCount; ++i) {
      if (m.StoreHistory("L", std::to_string(i))) {
        ADD_FAILURE() << "push " << i;
        break;
      }
    }
    pushing = false;
  });
  std::atomic<int> failures{0};
  auto drain = [&](int every_nth_fails) {
    int n = 0;
    for (;;) {
      auto s = m.SendFirstRowHistory("L", [&](const std::string& p) -> Error {
        if (++n % every_nth_fails == 0) {
          ++failures;
          return "flaky";
        }
        std::lock_guard lk(mu);
        got.push_back(p);
        return std::nullopt;
      });
      if (!s.fetched && !pushing) {
        // Empty once the pusher is done: check once more after it ended.
        if (!m.SendFirstRowHistory("L", [](const std::string&) { return Error("probe"); }).fetched) return;
      }
    }
  };
  std::jthread d1(drain, 7), d2(drain, 11);
  d1.join();
  d2.join();
  pusher.join();
  ASSERT_EQ(got.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], std::to_string(i)) << "at " << i;
  EXPECT_GT(failures.load(), 0);
}

// Windowed passes over three shards with a budget: the sends of a pass stay
// on their way into the next one, and the read-ahead goes on into the next
// shard while the last sends of a shard are on their way; never more than
// the window are
// unacknowledged, and a failed send ends the pass with nothing on its way;
// the next pass resends from the oldest unacknowledged record. Every record
// arrives, first arrivals in order, at most one window twice.
TEST(StoreManager, WindowedPassesCarryTheirSendsAndResumeAfterAFailure) {
  testsupport::TempDir tmp;
  storeManager m(tmp / "mqttCache");
  m.initStoreDB({"L"});
  constexpr int kCount = 2500;
  constexpr size_t kWindow = 64;
  for (int i = 0; i < kCount; ++i) ASSERT_FALSE(m.StoreHistory("L", std::to_string(i)));
  std::vector<std::string> sent;
  size_t waited = 0, most = 0;
  int failAt = 1500;  // the send of this record fails once
  std::vector<size_t> atShardStart;  // unacknowledged sends when a shard's first record starts
  auto start = [&](const std::string& p) -> storeManager::SendWait {
    if (p == "1000" || p == "2000") atShardStart.push_back(sent.size() - waited);
    sent.push_back(p);
    most = std::max(most, sent.size() - waited);
    const bool fails = p == std::to_string(failAt);
    if (fails) failAt = -1;
    return [&, fails]() -> Error {
      ++waited;
      return fails ? Error("no acknowledgement") : std::nullopt;
    };
  };
  storeManager::WindowDrain drain;
  int passes = 0, carried = 0, failures = 0;
  for (;;) {
    ASSERT_LT(++passes, 1000);
    if (drain.InFlight() > 0) ++carried;
    auto step = m.SendWindowHistory("L", kWindow, drain, start, nullptr, 100);
    if (!step.fetched) break;  // empty
    if (step.err) {
      ++failures;
      EXPECT_EQ(step.err, "no acknowledgement");
      EXPECT_EQ(drain.InFlight(), 0u);
      waited = sent.size();  // the rest are forgotten
    }
  }
  EXPECT_EQ(failures, 1);
  EXPECT_GT(carried, 10);
  EXPECT_LE(most, kWindow);
  // the window does not run dry at the end of a shard
  ASSERT_EQ(atShardStart.size(), 2u);
  EXPECT_GT(atShardStart[0], 0u);
  EXPECT_GT(atShardStart[1], 0u);
  std::vector<std::string> firsts;
  std::set<std::string> seen;
  for (const auto& p : sent) {
    if (seen.insert(p).second) firsts.push_back(p);
  }
  ASSERT_EQ(firsts.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(firsts[i], std::to_string(i));
  EXPECT_LE(sent.size() - kCount, kWindow);
  std::string out;
  EXPECT_TRUE(m.FirstRowHistory("L", out));
}

// A store that cannot be read (a full disk) is told from an empty one by
// both kinds of drain step, and keeps its records for the step after.
TEST(StoreManager, DrainStepsTellAFailedReadFromAnEmptyStore) {
  testsupport::TempDir tmp;
  storeManager m(tmp / "mqttCache");
  std::shared_ptr<seriescache::ISeriesCache> real;
  ASSERT_FALSE(seriescache::New(tmp / "mqttCache", "L", kStoreCapacity, kStoreMaxSize, real));
  auto disk = std::make_shared<FullDiskStore>(real);
  m.AddStore("L", disk);
  std::vector<std::string> sent;
  auto send = [&](const std::string& p) {
    sent.push_back(p);
    return Error();
  };
  auto start = [&](const std::string& p) -> storeManager::SendWait {
    sent.push_back(p);
    return [] { return Error(); };
  };
  auto window = [&] {
    storeManager::WindowDrain d;
    return m.SendWindowHistory("L", 8, d, start, nullptr);
  };

  // empty: not a failure
  auto s = m.SendFirstRowHistory("L", send);
  EXPECT_FALSE(s.fetched);
  EXPECT_FALSE(s.failed);
  auto w = window();
  EXPECT_FALSE(w.fetched);
  EXPECT_FALSE(w.failed);

  ASSERT_FALSE(m.StoreHistory("L", "one"));
  ASSERT_FALSE(m.StoreHistory("L", "two"));
  disk->full = true;
  s = m.SendFirstRowHistory("L", send);
  EXPECT_FALSE(s.fetched);
  EXPECT_TRUE(s.failed);
  EXPECT_EQ(s.err, "unzip: No space left on device");
  w = window();
  EXPECT_FALSE(w.fetched);
  EXPECT_TRUE(w.failed);
  EXPECT_EQ(w.err, "unzip: No space left on device");
  EXPECT_TRUE(sent.empty());

  disk->full = false;
  s = m.SendFirstRowHistory("L", send);
  EXPECT_TRUE(s.fetched);
  EXPECT_FALSE(s.failed);
  w = window();
  EXPECT_TRUE(w.fetched);
  EXPECT_EQ(w.sent, 1u);
  EXPECT_THAT(sent, ElementsAre("one", "two"));
  s = m.SendFirstRowHistory("L", send);
  EXPECT_FALSE(s.fetched);
  EXPECT_FALSE(s.failed);

  // no store: not a read failure either
  s = m.SendFirstRowHistory("nolink", send);
  EXPECT_FALSE(s.failed);
}

// Pushes that fail alike (a full disk) give one line, then one a minute
// that counts those left out; another failure text has its own line.
TEST(StoreManager, PushFailuresAreLoggedOnceAMinuteWithACount) {
  testsupport::TempDir tmp;
  storeManager::Clock::time_point now{};
  storeManager m(tmp / "mqttCache", {}, [&] { return now; });
  std::shared_ptr<seriescache::ISeriesCache> real;
  ASSERT_FALSE(seriescache::New(tmp / "mqttCache", "L", kStoreCapacity, kStoreMaxSize, real));
  auto disk = std::make_shared<FullDiskStore>(real);
  m.AddStore("L", disk);
  disk->full = true;

  testing::internal::CaptureStdout();
  for (int i = 0; i < 200; ++i) {
    now += std::chrono::milliseconds(100);  // 20 s
    EXPECT_EQ(m.StoreHistory("L", "p"), "write record: No space left on device");
  }
  now += std::chrono::seconds(41);
  EXPECT_TRUE(m.StoreHistory("L", "p"));
  EXPECT_TRUE(m.StoreHistory("L", "p"));
  // a record the store refuses for its size: another cause
  disk->full = false;
  EXPECT_TRUE(m.StoreHistory("L", std::string(seriescache::kMaxRecordBytes + 1, 'x')));
  const std::string out = testing::internal::GetCapturedStdout();

  std::vector<std::string> lines;
  for (size_t at = 0; (at = out.find("insert mqttCache failure err: ", at)) != std::string::npos;) {
    const size_t end = out.find('\n', at);
    lines.push_back(out.substr(at, end - at));
    at = end;
  }
  ASSERT_EQ(lines.size(), 3u) << out;
  EXPECT_EQ(lines[0], "insert mqttCache failure err: write record: No space left on device");
  EXPECT_EQ(lines[1], "insert mqttCache failure err: write record: No space left on device (199 more not logged)");
  EXPECT_THAT(lines[2], ::testing::Not(::testing::HasSubstr("No space")));
  disk->full = false;
  ASSERT_FALSE(m.StoreHistory("L", "after"));
  std::string first;
  ASSERT_FALSE(m.FirstRowHistory("L", first));
  EXPECT_EQ(first, "after");
}

}  // namespace
}  // namespace right::outputs::mqttService::topics
