// The input registry, the hand-over points, the driver-library bridge (with
// fixture libraries copied into a temporary lib/ folder) and InputUnit.
#include "left/inputs/inputs.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "eventbus/eventbus.h"
#include "left/inputs/dllDynamicLoad/cLib.h"
#include "left/inputs/dllDynamicLoad/dllDynamicLoad.h"
#include "left/inputs/dllDynamicLoad/dllWriteDriver.h"
#include "left/inputs/dllDynamicLoad/platform.h"
#include "left/inputs/inputUnit/inputUnit.h"
#include "left/inputs/inputs_testing.h"
#include "tests/support/bustap.h"
#include "tests/support/configdb.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using left::inputs::inputUnit::InputUnit;
namespace in = left::inputs;
namespace dl = left::inputs::dllDynamicLoad;

namespace {

constexpr auto kWait = 20s;

// A temporary application folder whose lib/ holds the fixture libraries, with
// the board suffix ".so" from the stand-in platform library.
class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dl::InitPlatform(std::string(GW_APP_DIR) + "/lib/platform.so");
    ASSERT_EQ(dl::LibSuffix(), ".so");
    lib_ = tmp_ / "lib";
    fs::create_directories(lib_);
    for (const char* n : {"libfxro.so", "libfxrw.so", "libfxnone.so", "libfxrwnowrite.so", "libfxrwnostart.so"}) {
      fs::copy_file(std::string(FX_DIR) + "/" + n, lib_ + "/" + n);
    }
    dl::SetLibDir(lib_);
  }
  void TearDown() override {
    for (void* h : handles_) ::dlclose(h);
  }

  // Keeps the fixture library loaded so that its call log outlives the
  // gateway's unload.
  std::string Events(const std::string& file) {
    void* h = ::dlopen((lib_ + "/" + file).c_str(), RTLD_NOW);
    EXPECT_NE(h, nullptr) << ::dlerror();
    handles_.push_back(h);
    auto fn = reinterpret_cast<const char* (*)()>(::dlsym(h, "fx_events"));
    return fn ? fn() : "";
  }
  void Hold(const std::string& file) { Events(file); }

  testsupport::TempDir tmp_;
  std::string lib_;
  std::vector<void*> handles_;
};

template <class Pred>
bool WaitFor(Pred p, std::chrono::milliseconds d = kWait) {
  auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return p();
}

// A subscriber of WriteResultEventBus for the length of a test.
struct ResultSub {
  testsupport::BusTap<model::GoWriteResult> tap{eventbus::SubscribeWriteResult};
  std::vector<model::GoWriteResult> Take(size_t n) { return tap.Take(n, kWait); }
};

TEST_F(DriverTest, ClassifiesLibraries) {
  struct Case {
    std::string name;
    bool ok;
    bool writable;
    std::string err;
  } cases[] = {
      {"libfxro", true, false, ""},
      {"libfxrw", true, true, ""},
      {"libfxrwnowrite", true, true, ""},
      {"libfxrwnostart", true, true, ""},
      {"libfxnone", false, false, "无法判断其驱动类型"},
      {"libmissing", false, false, "Driver File [libmissing] is Not Exist in lib directory"},
      {"adir", false, false, "Driver File [adir] is Not Exist in lib directory"},
  };
  fs::create_directories(lib_ + "/adir.so");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    auto [plugin, err] = dl::RegisterDynamicDriver(c.name);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(plugin != nullptr, c.ok);
    EXPECT_EQ(err.value_or(""), c.err);
    if (!c.ok) continue;
    EXPECT_NE(dynamic_cast<in::IDllInputPlugin*>(plugin.get()), nullptr);
    EXPECT_EQ(dynamic_cast<in::IInputWritePlugin*>(plugin.get()) != nullptr, c.writable);
    // The new object is empty: no name, no library.
    EXPECT_EQ(static_cast<dl::DllBaseDriver*>(plugin.get())->DllName(), "");
    // The probe prints the bare file name once, whatever path the loader got.
    EXPECT_NE(out.find("call library :" + c.name + ".so success\n"), std::string::npos) << out;
    size_t n = 0;
    for (size_t p = 0; (p = out.find("enableWriteCallBack function is nil", p)) != std::string::npos; ++p) ++n;
    EXPECT_EQ(n, c.writable ? 0u : 1u) << out;
  }
}

TEST_F(DriverTest, NeitherEntryLogsBothLines) {
  testing::internal::CaptureStdout();
  auto [type, err] = dl::checkDllDriverInterface("libfxnone");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(type, dl::DriverUnknown);
  EXPECT_NE(out.find(" this driver library: [libfxnone.so] enableWriteCallBack function is nil"), std::string::npos);
  EXPECT_NE(out.find("driver libfxnone.so start function is nil"), std::string::npos);
}

TEST_F(DriverTest, LoadFailureIsReported) {
  // A file that is not a library: found under lib/, refused by the loader.
  { std::ofstream(lib_ + "/libjunk.so") << "not a library"; }
  testing::internal::CaptureStdout();
  auto [plugin, err] = dl::RegisterDynamicDriver("libjunk");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(plugin, nullptr);
  EXPECT_EQ(err.value_or(""), "library [libjunk.so] load failure");
  EXPECT_NE(out.find("call library :libjunk.so failure\n"), std::string::npos);
  EXPECT_NE(out.find("library libjunk.so load failure "), std::string::npos);
}

// The entry points a driver gives its library deliver to the driver's
// hand-over, until it turns them off.
struct Bridged {
  in::InputTap tap;
  std::unique_ptr<dl::Callbacks> cb = dl::Callbacks::Make(tap.out.get(), nullptr);
  readCallbackFnc read = cb ? cb->Read() : nullptr;
  writeCallbackFnc write = cb ? cb->Write() : nullptr;
};

TEST(ReadCallback, ConvertsRecords) {
  Bridged b;
  auto& ch = b.tap.reads;
  RecordFiled r[4];
  std::memset(r, 0, sizeof r);
  std::strcpy(r[0].id, "a.good");
  r[0].status = 0xC0;
  r[0].val = const_cast<char*>("12.5");
  r[0].timestamp = 4000000000u;  // widened without sign
  std::strcpy(r[1].id, "a.bad");
  r[1].status = 0x00;
  r[1].val = const_cast<char*>("12.5");
  std::strcpy(r[2].id, "a.unknown");
  r[2].status = 0x40;
  std::memset(r[3].id, 'x', sizeof r[3].id);  // no terminator
  r[3].status = 0xC0;
  r[3].val = nullptr;
  ASSERT_TRUE(b.read);
  b.read(4, r);
  b.read(0, r);
  b.read(-3, r);
  auto got = ch->RecvFor(kWait);
  ASSERT_TRUE(got);
  model::Records want = {{"a.good", 0xC0, "12.5", 4000000000LL},
                         {"a.bad", 0x00, "0", 0},
                         {"a.unknown", 0x40, "0", 0},
                         {std::string(100, 'x'), 0xC0, "", 0}};
  EXPECT_EQ(**got, want);
  EXPECT_FALSE(ch->RecvFor(100ms)) << "a count of 0 or less delivers nothing";
  // Turned off: dropped with a warning.
  b.cb->Off();
  testing::internal::CaptureStdout();
  b.read(1, r);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("read queue not ready, 1 records dropped"), std::string::npos) << out;
  EXPECT_FALSE(ch->RecvFor(100ms));
}

// Two drivers (two input units) each give their library entry points of
// their own: each library reaches its own hand-over, and turning one pair
// off leaves the other delivering.
TEST(ReadCallback, EachDriverReachesItsOwnHandOver) {
  Bridged a, b;
  ASSERT_TRUE(a.read && b.read);
  EXPECT_NE(a.read, b.read);
  EXPECT_NE(a.write, b.write);
  RecordFiled r[1];
  std::memset(r, 0, sizeof r);
  r[0].status = 0xC0;
  r[0].val = const_cast<char*>("1");
  std::strcpy(r[0].id, "to.a");
  a.read(1, r);
  std::strcpy(r[0].id, "to.b");
  b.read(1, r);
  auto ga = a.tap.reads->RecvFor(kWait), gb = b.tap.reads->RecvFor(kWait);
  ASSERT_TRUE(ga && gb);
  EXPECT_EQ((**ga)[0].Id, "to.a");
  EXPECT_EQ((**gb)[0].Id, "to.b");
  WriteResult w[1];
  std::memset(w, 0, sizeof w);
  std::strcpy(w[0].id, "w.b");
  w[0].status = 1;
  b.write(1, w);
  auto wb = b.tap.results->RecvFor(kWait);
  ASSERT_TRUE(wb);
  EXPECT_EQ((*wb)[0].TagId, "w.b");
  EXPECT_FALSE(a.tap.results->RecvFor(100ms));

  a.cb->Off();
  std::strcpy(r[0].id, "to.b.again");
  b.read(1, r);
  gb = b.tap.reads->RecvFor(kWait);
  ASSERT_TRUE(gb);
  EXPECT_EQ((**gb)[0].Id, "to.b.again");
  EXPECT_FALSE(a.tap.reads->RecvFor(100ms));

  // Entry points with no hand-over drop what comes, with a warning.
  auto none = dl::Callbacks::Make(nullptr, nullptr);
  ASSERT_TRUE(none);
  testing::internal::CaptureStdout();
  none->Write()(1, w);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("write result queue not ready, 1 results dropped"), std::string::npos) << out;
}

TEST(WriteCallback, ConvertsResults) {
  Bridged b;
  auto& ch = b.tap.results;
  WriteResult r[2];
  std::memset(r, 0, sizeof r);
  std::strcpy(r[0].id, "d.t1");
  r[0].val = const_cast<char*>("5");
  r[0].status = 1;
  std::memset(r[1].id, 'y', sizeof r[1].id);
  r[1].val = nullptr;
  r[1].status = 0;
  auto f = std::async(std::launch::async, [&] {
    b.write(0, r);  // nothing, and no wait
    b.write(2, r);
  });
  auto got = ch->RecvFor(kWait);
  ASSERT_TRUE(got);
  in::WriteResults want = {{"d.t1", "5", true}, {std::string(100, 'y'), "", false}};
  EXPECT_EQ(*got, want);
  f.get();
  EXPECT_FALSE(ch->RecvFor(100ms)) << "a count of 0 delivers nothing";
}

// A library's results name no write: each takes the token of the oldest
// write given to the library with its tag and value, else of the oldest
// with its tag, once; a result nobody gave a write for takes none.
TEST(WriteTokens, ResultsTakeTheTokensOfTheirWrites) {
  dl::WriteTokens t;
  for (const model::GoWriteItem& w :
       std::vector<model::GoWriteItem>{{"a", "1", 1}, {"a", "2", 2}, {"a", "1", 3}, {"b", "1", 0}, {"b", "1", 4}}) {
    t.Add(w);
  }
  const struct {
    const char* tag;
    const char* value;
    model::WriteToken want;
  } cases[] = {
      {"a", "2", 2},  // out of order: by value
      {"a", "1", 1},  // the oldest with its value
      {"a", "9", 3},  // a value of its own (a library that reports another): the oldest of the tag
      {"a", "1", 0},  // nothing of the tag waits any more
      {"b", "1", 0},  // a write without a token keeps its place
      {"b", "1", 4}, {"c", "1", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(t.Take(c.tag, c.value), c.want) << c.tag << "=" << c.value;
  EXPECT_EQ(t.Size(), 0u);

  // Bounded per tag, and in time.
  for (size_t i = 0; i < dl::WriteTokens::kPerTagLimit + 3; ++i) t.Add({"a", std::to_string(i), i + 1});
  EXPECT_EQ(t.Size(), dl::WriteTokens::kPerTagLimit);
  EXPECT_EQ(t.Take("a", "x"), 4u);
  dl::WriteTokens shortLived(std::chrono::milliseconds(100));
  shortLived.Add({"a", "1", 1});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  shortLived.Add({"a", "2", 2});
  EXPECT_EQ(shortLived.Take("a", "1"), 2u);
}

TEST(WriteArray, CopiesAndBoundsIds) {
  WriteFiled* a = dl::makeWriteTagArray(2);
  dl::setWriteTag(a, "t.one", "1", 0);
  dl::setWriteTag(a, std::string(150, 'z'), "2", 1);
  EXPECT_STREQ(a[0].id, "t.one");
  EXPECT_STREQ(a[0].val, "1");
  EXPECT_EQ(std::strlen(a[1].id), 99u);
  EXPECT_STREQ(a[1].val, "2");
  dl::freeWriteTagArray(a, 2);
}

model::RecordsPtr Batch(const std::string& id, const std::string& val = "1") {
  return model::MakeRecords(model::Records{{id, 0xC0, val, 1}});
}

// A reader that records what it carries and on which thread, and holds the
// batches named "hold" until released.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ids;
  std::vector<bool> here;  // carried on the test's thread
  bool holding = false, released = false;
  std::thread::id caller = std::this_thread::get_id();
  in::HandOver::Reader Fn() {
    return [this](const model::RecordsPtr& b) {
      std::unique_lock lk(mu);
      ids.push_back((*b)[0].Id);
      here.push_back(std::this_thread::get_id() == caller);
      cv.notify_all();
      if ((*b)[0].Id != "hold") return;
      holding = true;
      cv.notify_all();
      cv.wait(lk, [&] { return released; });
    };
  }
  bool WaitFor(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kWait, [&] { return ids.size() >= n; });
  }
  bool WaitHolding() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kWait, [&] { return holding; });
  }
  void Release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
  std::vector<std::string> Ids() {
    std::lock_guard lk(mu);
    return ids;
  }
  std::vector<bool> Here() {
    std::lock_guard lk(mu);
    return here;
  }
};

// Before the read pipeline exists a batch waits for it (an input may answer a
// write with its new value that early): up to the capacity, without a wait
// for the producer; one more is dropped with a warning. After the hand-over
// closed, every batch is dropped and the producer goes on.
TEST(HandOver, BeforeTheReaderBatchesWaitAfterCloseTheyAreDropped) {
  in::HandOver h(2);
  std::jthread run([&](std::stop_token st) { h.Run(st); });  // may start first
  testing::internal::CaptureStdout();
  auto f = std::async(std::launch::async, [&] {
    h.Read(model::Records{{"early1", 0xC0, "1", 1}});
    const bool second = h.TryRead(Batch("early2"));
    const bool third = h.TryRead(Batch("full"));
    h.Read(Batch("dropped"));
    return std::make_pair(second, third);
  });
  ASSERT_EQ(f.wait_for(kWait), std::future_status::ready) << "a producer waited for the reader";
  EXPECT_EQ(f.get(), std::make_pair(true, false));
  EXPECT_EQ(h.Waiting(), 2u);
  h.Results({{"a.b", "1", true}});
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("read queue not ready, 1 records dropped"), std::string::npos) << out;
  EXPECT_NE(out.find("write result queue not ready, 1 results dropped"), std::string::npos) << out;

  Recorder rec;
  h.SetReader(rec.Fn());
  ASSERT_TRUE(rec.WaitFor(2));
  EXPECT_EQ(rec.Ids(), (std::vector<std::string>{"early1", "early2"}));

  h.Close();
  run.join();
  h.Read(Batch("late"));
  EXPECT_FALSE(h.TryRead(Batch("late")));
  EXPECT_EQ(rec.Ids().size(), 2u);
}

// Batches still waiting when the hand-over closes are dropped, not carried.
TEST(HandOver, WaitingBatchesAreDroppedAtClose) {
  in::HandOver h(1);
  Recorder rec;
  h.SetReader(rec.Fn());
  h.Read(Batch("waits"));
  h.Close();
  std::jthread run([&](std::stop_token st) { h.Run(st); });
  run.join();  // ends at once, the waiting batch dropped
  h.Read(Batch("late"));
  EXPECT_FALSE(h.TryRead(Batch("late")));
  EXPECT_TRUE(rec.Ids().empty());
}

// The reader takes a batch on the handing-over thread only when nothing waits
// before it and nothing is being carried: otherwise the batch queues behind
// the others, and a full queue refuses it.
TEST(HandOver, DirectReaderOnlyWhenNothingWaitsBefore) {
  in::HandOver h(2);
  Recorder rec;
  h.SetReader(rec.Fn());

  EXPECT_TRUE(h.TryRead(Batch("d1")));  // carried here, before Run even started
  EXPECT_EQ(rec.Ids(), std::vector<std::string>{"d1"});
  h.Read(Batch("q1"));                  // Read only queues
  EXPECT_TRUE(h.TryRead(Batch("d2")));  // behind q1
  EXPECT_FALSE(h.TryRead(Batch("full")));
  EXPECT_EQ(h.Waiting(), 2u);

  std::jthread run([&](std::stop_token st) { h.Run(st); });
  ASSERT_TRUE(rec.WaitFor(3));
  ASSERT_TRUE(WaitFor([&] { return h.Idle(); }));
  EXPECT_TRUE(h.TryRead(Batch("d3")));  // nothing before it: here again
  h.Read(Batch("hold"));                // Run carries it and is held
  ASSERT_TRUE(rec.WaitHolding());
  EXPECT_TRUE(h.TryRead(Batch("d4")));  // queued behind the batch carried
  EXPECT_EQ(h.Waiting(), 1u);
  rec.Release();
  ASSERT_TRUE(rec.WaitFor(6));
  EXPECT_EQ(rec.Ids(), (std::vector<std::string>{"d1", "q1", "d2", "d3", "hold", "d4"}));
  EXPECT_EQ(rec.Here(), (std::vector<bool>{true, false, false, true, false, false}));
  h.Close();
  EXPECT_FALSE(h.TryRead(Batch("closed")));
}

// Batches of one producer arrive in order, whether taken directly or by a
// reader task that is sometimes slow, with another input queueing too.
TEST(HandOver, DirectAndQueuedBatchesKeepTheProducersOrder) {
  in::HandOver h(4);
  std::mutex mu;
  std::vector<int> seen;  // the direct producer's numbers, as they were taken
  std::atomic<int> n{0};
  h.SetReader([&](const model::RecordsPtr& b) {
    if (n++ % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    if ((*b)[0].Id != "direct") return;
    std::lock_guard lk(mu);
    seen.push_back(std::stoi((*b)[0].Val));
  });
  std::jthread run([&](std::stop_token st) { h.Run(st); });
  std::thread other([&] {
    for (int i = 0; i < 300; ++i) h.Read(model::Records{{"other", 0xC0, std::to_string(i), 1}});
  });
  constexpr int kBatches = 3000;
  for (int i = 0; i < kBatches;) {
    if (h.TryRead(Batch("direct", std::to_string(i)))) ++i;  // refused: the producer keeps it and tries again
  }
  other.join();
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lk(mu);
    return seen.size() == static_cast<size_t>(kBatches);
  }));
  h.Close();
  std::lock_guard lk(mu);
  for (int i = 0; i < kBatches; ++i) ASSERT_EQ(seen[i], i);
}

// A full hand-over holds every producer; once the reader moves on they all
// get through, each producer's batches in order.
TEST(HandOver, FullQueueHoldsEveryInput) {
  in::HandOver h(1);
  Recorder rec;
  h.SetReader(rec.Fn());
  std::jthread run([&](std::stop_token st) { h.Run(st); });
  h.Read(Batch("hold"));
  ASSERT_TRUE(rec.WaitHolding());
  h.Read(Batch("second"));  // fills the queue
  std::atomic<int> done{0};
  std::vector<std::jthread> producers;
  for (const char* p : {"a", "b"}) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < 3; ++i) h.Read(Batch(p, std::to_string(i)));
      ++done;
    });
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(done.load(), 0);
  EXPECT_EQ(h.Waiting(), 1u);
  rec.Release();
  producers.clear();
  EXPECT_EQ(done.load(), 2);
  ASSERT_TRUE(rec.WaitFor(8));
  auto ids = rec.Ids();
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 2), (std::vector<std::string>{"hold", "second"}));
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "a"), 3);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "b"), 3);
  h.Close();
}

// Closing wakes a producer waiting for room; what it hands over is dropped.
TEST(HandOver, CloseWakesWaitingProducers) {
  in::HandOver h(1);
  h.SetReader([](const model::RecordsPtr&) {});
  h.Read(Batch("waits"));  // no Run: the queue stays full
  auto f = std::async(std::launch::async, [&] { h.Read(Batch("blocked")); });
  EXPECT_EQ(f.wait_for(100ms), std::future_status::timeout);
  h.Close();
  ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
}

TEST(HandOver, ConcurrentBatchesStayWhole) {
  Bridged bridged;
  auto& ch = bridged.tap.reads;
  auto& out = *bridged.tap.out;
  constexpr int kThreads = 6, kBatches = 200, kSize = 20;
  std::vector<std::jthread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([t, &out, read = bridged.read] {
      for (int b = 0; b < kBatches; ++b) {
        if (t % 2 == 0) {
          model::Records rs;
          for (int i = 0; i < kSize; ++i) rs.push_back({std::to_string(t), 0xC0, std::to_string(b), i});
          out.Read(std::move(rs));
        } else {
          RecordFiled r[kSize];
          std::memset(r, 0, sizeof r);
          std::string v = std::to_string(b);
          for (int i = 0; i < kSize; ++i) {
            std::snprintf(r[i].id, sizeof r[i].id, "%d", t);
            r[i].status = 0xC0;
            r[i].val = v.data();
            r[i].timestamp = static_cast<uint32_t>(i);
          }
          read(kSize, r);
        }
      }
    });
  }
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kBatches; ++n) {
    auto got = ch->RecvFor(kWait);
    ASSERT_TRUE(got);
    const auto& rs = **got;
    ASSERT_EQ(rs.size(), static_cast<size_t>(kSize));
    int t = std::stoi(rs[0].Id);
    for (int i = 0; i < kSize; ++i) {
      ASSERT_EQ(rs[i].Id, rs[0].Id);
      ASSERT_EQ(rs[i].Val, std::to_string(next[t]));
      ASSERT_EQ(rs[i].Timestamp, i);
    }
    ++next[t];
  }
  ts.clear();
}

// A built-in stand-in: records what it is asked, optionally throws on write.
class FakeInput : public in::IInputPlugin, public in::IInputWritePlugin {
 public:
  in::Error Start(const std::string& task) override {
    std::lock_guard lk(mu);
    log.push_back("start:" + task);
    if (task == "fail") return std::string("boom");
    return std::nullopt;
  }
  void Stop() override {
    std::lock_guard lk(mu);
    log.push_back("stop");
  }
  void EnableWriteCallBack() override {
    std::lock_guard lk(mu);
    log.push_back("enable");
  }
  void Write(const std::vector<model::GoWriteItem>& items) override {
    {
      std::lock_guard lk(mu);
      log.push_back("write:" + std::to_string(items.size()));
    }
    if (!items.empty() && items[0].TagValue == "throw") throw std::runtime_error("write exploded");
    WriteStructCallback({{items.empty() ? "" : items[0].TagId, "ok", true}});
  }
  std::vector<std::string> Log() {
    std::lock_guard lk(mu);
    return log;
  }
  std::mutex mu;
  std::vector<std::string> log;
};

class ReadOnlyFake : public in::IInputPlugin {
 public:
  in::Error Start(const std::string&) override { return std::nullopt; }
  void Stop() override {}
};

// A started unit whose inputs deliver to a tap, stopped at the end; writes
// are handed to the unit as the write pipeline does.
struct UnitRig {
  in::InputTap tap;
  std::stop_source ctx;
  InputUnit unit;
  std::shared_ptr<in::WriteResultChannel>& results = tap.results;
  std::shared_ptr<in::RecordsChannel>& reads = tap.reads;
  void Start() {
    unit.SetHandOver(tap.out);
    unit.DriverLaunch();
    unit.StartWriteResultProducer(ctx.get_token());
    unit.StartReadRecordsProducer(ctx.get_token());
  }
  void Write(model::GoWrite w) { unit.HandleWrite(w); }
  ~UnitRig() { ctx.request_stop(); }
};

TEST_F(DriverTest, UnitRunsDriverLibraries) {
  Hold("libfxrw.so");
  Hold("libfxro.so");
  Hold("libfxrwnostart.so");
  ResultSub sub;
  testing::internal::CaptureStdout();
  std::string out;
  {
    UnitRig rig;
    rig.unit.SetTask("RW", "task-rw", "libfxrw");
    rig.unit.SetTask("RO", "task-ro", "libfxro");
    rig.unit.SetTask("NOSTART", "task-ns", "libfxrwnostart");
    rig.Start();
    std::set<std::string> running;
    for (auto& k : rig.unit.RunningKeys()) running.insert(k);
    EXPECT_EQ(running, (std::set<std::string>{"RO", "RW"}));

    // Readings from both libraries' threads, converted.
    std::map<std::string, model::Records> byTask;
    for (int i = 0; i < 2; ++i) {
      auto r = rig.reads->RecvFor(kWait);
      ASSERT_TRUE(r);
      byTask[(**r)[0].Val] = **r;
    }
    ASSERT_EQ(byTask.count("task-rw"), 1u);
    EXPECT_EQ(byTask["task-ro"][1], (model::GoRecord{"fx.bad", 0x00, "0", 4000000000LL}));

    // A write answered from inside writeTags, one from the library's thread;
    // each result carries its write's token.
    rig.Write(model::GoWrite{"RW", {{"d.t1", "7", 21}, {"d.t2", "fail", 22}}});
    auto res = rig.results->RecvFor(kWait);
    ASSERT_TRUE(res);
    EXPECT_EQ(*res, (in::WriteResults{{"d.t1", "7", true, 21}, {"d.t2", "fail", false, 22}}));
    rig.Write(model::GoWrite{"RW", {{"d.t3", "async-1", 23}}});
    res = rig.results->RecvFor(kWait);
    ASSERT_TRUE(res);
    EXPECT_EQ(*res, (in::WriteResults{{"d.t3", "async-1", true, 23}}));

    // An id too long for the field is answered failed on the bus; the rest is written.
    std::string longId(100, 'L');
    rig.Write(model::GoWrite{"RW", {{longId, "1", 24}, {"d.t4", "4", 25}}});
    res = rig.results->RecvFor(kWait);
    ASSERT_TRUE(res);
    EXPECT_EQ(*res, (in::WriteResults{{"d.t4", "4", true, 25}}));
    EXPECT_EQ(sub.Take(1), (std::vector<model::GoWriteResult>{{longId, "1", false, 24}}));

    // Zero items still reach writeTags.
    rig.Write(model::GoWrite{"RW", {}});
    // Writes to a read-only library, a failed start, an unknown name.
    rig.Write(model::GoWrite{"RO", {{"r.1", "1", 26}}});
    rig.Write(model::GoWrite{"NOSTART", {{"n.1", "2", 27}}});
    rig.Write(model::GoWrite{"nope", {{"x.1", "3", 28}, {"x.2", "4"}}});
    EXPECT_EQ(sub.Take(4),
              (std::vector<model::GoWriteResult>{
                  {"r.1", "1", false, 26}, {"n.1", "2", false, 27}, {"x.1", "3", false, 28}, {"x.2", "4", false}}));
    ASSERT_TRUE(WaitFor([&] { return Events("libfxrw.so").find("write:0;") != std::string::npos; }));
    rig.ctx.request_stop();
    ASSERT_TRUE(WaitFor([&] { return Events("libfxrw.so").find("stop;") != std::string::npos; }));
  }
  out = testing::internal::GetCapturedStdout();
  // Write-enable comes before start, even when start then fails.
  std::string rw = Events("libfxrw.so");
  EXPECT_EQ(rw.find("enable;start:task-rw;"), 0u) << rw;
  EXPECT_EQ(Events("libfxrwnostart.so"), "enable;");
  EXPECT_EQ(Events("libfxro.so").find("start:task-ro;"), 0u);
  // Each loadable library prints its line twice: the probe and the launch.
  for (std::string f : {"libfxrw.so", "libfxro.so"}) {
    std::string line = "call library :" + f + " success\n";
    size_t n = 0;
    for (size_t p = 0; (p = out.find(line, p)) != std::string::npos; ++p) ++n;
    EXPECT_EQ(n, 2u) << f;
  }
  EXPECT_NE(out.find("input plugin [NOSTART] start failure [driver libfxrwnostart.so start function is nil]"),
            std::string::npos);
  EXPECT_NE(out.find("this plugin [RO] is not support write interface"), std::string::npos);
  EXPECT_NE(out.find("not found this plugin [NOSTART]"), std::string::npos);
  EXPECT_NE(out.find("not found this plugin [nope]"), std::string::npos);
}

TEST_F(DriverTest, LibraryWithoutWriteTagsAnswersFailed) {
  Hold("libfxrwnowrite.so");
  ResultSub sub;
  UnitRig rig;
  rig.unit.SetTask("NW", "quiet", "libfxrwnowrite");
  rig.Start();
  testing::internal::CaptureStdout();
  rig.Write(model::GoWrite{"NW", {{"a.1", "1"}, {"a.2", "2"}}});
  EXPECT_EQ(sub.Take(2), (std::vector<model::GoWriteResult>{{"a.1", "1", false}, {"a.2", "2", false}}));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" this driver library: [libfxrwnowrite.so] writeTags function is nil"), std::string::npos);
}

TEST_F(DriverTest, RegisteredKeyWinsOverLibrary) {
  auto fake = std::make_shared<FakeInput>();
  in::Add("FakeWin", [fake] { return fake; });
  testing::internal::CaptureStdout();
  UnitRig rig;
  rig.unit.SetTask("FakeWin", "first", "libfxrw");
  rig.unit.SetTask("FakeWin", "second", "libfxrw");  // the later row wins
  rig.Start();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("call library :libfxrw"), std::string::npos) << "the library file is never opened";
  EXPECT_EQ(fake->Log(), (std::vector<std::string>{"enable", "start:second"}));
}

TEST(Unit, UnknownKeyAndFailedStart) {
  auto fake = std::make_shared<FakeInput>();
  in::Add("FakeFail", [fake] { return fake; });
  testing::internal::CaptureStdout();
  UnitRig rig;
  rig.unit.SetTask("Nowhere", "t", "");
  rig.unit.SetTask("FakeFail", "fail", "");
  rig.Start();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("input plugin [Nowhere] not found in packages"), std::string::npos);
  EXPECT_NE(out.find("input plugin [FakeFail] start failure [boom]"), std::string::npos);
  EXPECT_TRUE(rig.unit.RunningKeys().empty());
}

TEST(Unit, NoInputsStillWaitsForContext) {
  UnitRig rig;
  rig.Start();
  EXPECT_TRUE(rig.unit.RunningKeys().empty());
  rig.ctx.request_stop();
}

TEST(Unit, FailingWriteIsAnsweredAndLaterWritesGoOn) {
  auto fake = std::make_shared<FakeInput>();
  in::Add("FakeThrow", [fake] { return fake; });
  in::Add("FakeRO", [] { return std::make_shared<ReadOnlyFake>(); });
  ResultSub sub;
  UnitRig rig;
  rig.unit.SetTask("FakeThrow", "t", "");
  rig.unit.SetTask("FakeRO", "t", "");
  rig.Start();
  rig.Write(model::GoWrite{"FakeThrow", {{"a.1", "throw"}}});
  EXPECT_EQ(sub.Take(1), (std::vector<model::GoWriteResult>{{"a.1", "throw", false}}));
  rig.Write(model::GoWrite{"FakeThrow", {{"a.2", "5"}}});
  auto res = rig.results->RecvFor(kWait);
  ASSERT_TRUE(res);
  EXPECT_EQ(*res, (in::WriteResults{{"a.2", "ok", true}}));
  // An empty write to an input without write support publishes nothing.
  rig.Write(model::GoWrite{"FakeRO", {}});
  rig.Write(model::GoWrite{"nobody", {{"z", "1"}}});
  EXPECT_EQ(sub.Take(1), (std::vector<model::GoWriteResult>{{"z", "1", false}}));
  rig.ctx.request_stop();
  ASSERT_TRUE(WaitFor([&] { return fake->Log().back() == "stop"; }));
}

}  // namespace
