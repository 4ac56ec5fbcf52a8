// The input registry, the hand-over points, the driver-library bridge (with
// fixture libraries copied into a temporary lib/ folder) and InputUnit.
#include "left/inputs/inputs.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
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
#include "tests/support/configdb.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using left::inputs::inputUnit::InputUnit;
using left::inputs::inputUnit::WriteChannel;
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
    in::SetReadRecordsCh(nullptr);
    in::SetWriteResultCh(nullptr);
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
  std::shared_ptr<eventbus::WriteResultChannel> ch = std::make_shared<eventbus::WriteResultChannel>(100);
  ResultSub() { eventbus::SubscribeWriteResultChannel(ch); }
  ~ResultSub() {
    eventbus::UnSubscribeWriteResultChannel(ch);
    ch->Close();
  }
  std::vector<model::GoWriteResult> Take(size_t n) {
    std::vector<model::GoWriteResult> out;
    while (out.size() < n) {
      auto r = ch->RecvFor(kWait);
      if (!r) break;
      out.push_back(*r);
    }
    return out;
  }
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

TEST(ReadCallback, ConvertsRecords) {
  auto ch = std::make_shared<in::RecordsChannel>(10);
  in::SetReadRecordsCh(ch);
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
  DllReadCallback(4, r);
  DllReadCallback(0, r);
  DllReadCallback(-3, r);
  auto got = ch->TryRecv();
  ASSERT_TRUE(got);
  model::Records want = {{"a.good", 0xC0, "12.5", 4000000000LL},
                         {"a.bad", 0x00, "0", 0},
                         {"a.unknown", 0x40, "0", 0},
                         {std::string(100, 'x'), 0xC0, "", 0}};
  EXPECT_EQ(**got, want);
  EXPECT_FALSE(ch->TryRecv()) << "a count of 0 or less delivers nothing";
  in::SetReadRecordsCh(nullptr);
}

TEST(WriteCallback, ConvertsResults) {
  auto ch = std::make_shared<in::WriteResultChannel>(0);
  in::SetWriteResultCh(ch);
  WriteResult r[2];
  std::memset(r, 0, sizeof r);
  std::strcpy(r[0].id, "d.t1");
  r[0].val = const_cast<char*>("5");
  r[0].status = 1;
  std::memset(r[1].id, 'y', sizeof r[1].id);
  r[1].val = nullptr;
  r[1].status = 0;
  auto f = std::async(std::launch::async, [&] {
    DllWriteCallback(0, r);  // nothing, and no wait
    DllWriteCallback(2, r);
  });
  auto got = ch->RecvFor(kWait);
  ASSERT_TRUE(got);
  in::WriteResults want = {{"d.t1", "5", true}, {std::string(100, 'y'), "", false}};
  EXPECT_EQ(*got, want);
  f.get();
  in::SetWriteResultCh(nullptr);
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

// Hand-over before the read queue exists: dropped, the lock released.
TEST(HandOver, BeforeReadQueueIsDropped) {
  in::SetReadRecordsCh(nullptr);
  testing::internal::CaptureStdout();
  auto f = std::async(std::launch::async, [] { in::ReadStructCallback(model::Records{{"a.b", 0xC0, "1", 1}}); });
  ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("WARNING"), std::string::npos) << out;
  EXPECT_TRUE(in::ReadLock().try_lock());
  in::ReadLock().unlock();
}

// The hand-over that never waits: it takes the batch only when the lock is
// free and the queue has room, and otherwise leaves everything as it was.
TEST(HandOver, TryHandOverNeverWaits) {
  auto batch = [](const char* id) { return model::MakeRecords(model::Records{{id, 0xC0, "1", 1}}); };
  in::SetReadRecordsCh(nullptr);
  EXPECT_FALSE(in::TryReadStructCallback(batch("none")));
  auto ch = std::make_shared<in::RecordsChannel>(1);
  in::SetReadRecordsCh(ch);
  EXPECT_TRUE(in::TryReadStructCallback(batch("first")));
  EXPECT_FALSE(in::TryReadStructCallback(batch("full")));  // no room
  ASSERT_TRUE(ch->TryRecv());
  {
    std::lock_guard held(in::ReadLock());  // another input is handing over
    auto f = std::async(std::launch::async, [&] { return in::TryReadStructCallback(batch("locked")); });
    ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
    EXPECT_FALSE(f.get());
  }
  EXPECT_TRUE(in::TryReadStructCallback(batch("second")));
  auto r = ch->TryRecv();
  ASSERT_TRUE(r);
  EXPECT_EQ((**r)[0].Id, "second");
  EXPECT_FALSE(ch->TryRecv());
  ch->Close();
  EXPECT_FALSE(in::TryReadStructCallback(batch("closed")));
  in::SetReadRecordsCh(nullptr);
}

// The read queue's consumer takes a batch on the handing-over thread only
// when nothing waits before it: otherwise the batch queues behind the others.
TEST(HandOver, DirectReaderOnlyWhenNothingWaitsBefore) {
  auto batch = [](const std::string& id) { return model::MakeRecords(model::Records{{id, 0xC0, "1", 1}}); };
  auto ch = std::make_shared<in::RecordsChannel>(8);
  in::SetReadRecordsCh(ch);
  std::vector<std::string> direct;
  int owner = 0, other = 0;
  in::SetDirectReader([&](const model::RecordsPtr& b) { direct.push_back((*b)[0].Id); }, &owner);
  auto take = [&] {
    auto r = ch->TryRecv();
    if (!r) return std::string("none");
    in::ReadTurn turn;  // as the consumer does: received, then processed in its turn
    return (**r)[0].Id;
  };

  EXPECT_TRUE(in::TryReadStructCallback(batch("d1")));
  EXPECT_EQ(direct, std::vector<std::string>{"d1"});
  in::ReadStructCallback(batch("q1"));
  EXPECT_TRUE(in::TryReadStructCallback(batch("d2")));  // behind q1
  EXPECT_EQ(take(), "q1");
  EXPECT_TRUE(in::TryReadStructCallback(batch("d3")));  // behind d2
  EXPECT_EQ(take(), "d2");
  EXPECT_EQ(take(), "d3");
  EXPECT_TRUE(in::TryReadStructCallback(batch("d4")));
  EXPECT_EQ(direct, (std::vector<std::string>{"d1", "d4"}));
  in::ReadStructCallback(batch("q2"));
  {
    // the consumer has received q2 and is busy with it: the next one queues
    auto r = ch->TryRecv();
    ASSERT_TRUE(r);
    in::ReadTurn busy;
    auto f = std::async(std::launch::async, [&] { return in::TryReadStructCallback(batch("d5")); });
    ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
    EXPECT_TRUE(f.get());
  }
  EXPECT_EQ(take(), "d5");
  in::ClearDirectReader(&other);  // not the owner: stays
  EXPECT_TRUE(in::TryReadStructCallback(batch("d6")));
  in::ClearDirectReader(&owner);
  EXPECT_TRUE(in::TryReadStructCallback(batch("q3")));
  EXPECT_EQ(take(), "q3");
  EXPECT_EQ(direct, (std::vector<std::string>{"d1", "d4", "d6"}));
  in::SetReadRecordsCh(nullptr);
}

// Batches of one producer arrive in order, whether taken directly or by a
// consumer thread that is sometimes slow, with another input queueing too.
TEST(HandOver, DirectAndQueuedBatchesKeepTheProducersOrder) {
  auto ch = std::make_shared<in::RecordsChannel>(4);
  in::SetReadRecordsCh(ch);
  std::mutex mu;
  std::vector<int> seen;  // the direct producer's numbers, as they were taken
  auto record = [&](const model::RecordsPtr& b) {
    if ((*b)[0].Id != "direct") return;
    std::lock_guard lk(mu);
    seen.push_back(std::stoi((*b)[0].Val));
  };
  int owner = 0;
  in::SetDirectReader(record, &owner);
  std::atomic<bool> done{false};
  std::thread consumer([&] {
    for (int n = 0; !done || ch->Size() > 0; ++n) {
      if (auto b = ch->RecvFor(std::chrono::milliseconds(1))) {
        in::ReadTurn turn;
        if (n % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        record(*b);
      }
    }
  });
  std::thread other([&] {
    for (int i = 0; i < 300; ++i) in::ReadStructCallback(model::Records{{"other", 0xC0, std::to_string(i), 1}});
  });
  constexpr int kBatches = 3000;
  for (int i = 0; i < kBatches;) {
    auto b = model::MakeRecords(model::Records{{"direct", 0xC0, std::to_string(i), 1}});
    if (in::TryReadStructCallback(b)) ++i;  // refused: the producer keeps it and tries again
  }
  other.join();
  done = true;
  consumer.join();
  in::ClearDirectReader(&owner);
  in::SetReadRecordsCh(nullptr);
  ASSERT_EQ(seen.size(), static_cast<size_t>(kBatches));
  for (int i = 0; i < kBatches; ++i) ASSERT_EQ(seen[i], i);
}

// A full read queue holds the sender, with the lock, and every other input
// behind it; taking one batch lets both through.
TEST(HandOver, FullQueueBlocksEveryInput) {
  auto ch = std::make_shared<in::RecordsChannel>(1);
  in::SetReadRecordsCh(ch);
  in::ReadStructCallback(model::Records{{"first", 0xC0, "1", 1}});
  std::atomic<int> done{0};
  std::jthread a([&] {
    in::ReadStructCallback(model::Records{{"second", 0xC0, "2", 2}});
    ++done;
  });
  // Wait until `a` holds the lock (it is blocked on the full queue).
  ASSERT_TRUE(WaitFor([] {
    if (in::ReadLock().try_lock()) {
      in::ReadLock().unlock();
      return false;
    }
    return true;
  }));
  std::jthread b([&] {
    in::ReadStructCallback(model::Records{{"third", 0xC0, "3", 3}});
    ++done;
  });
  EXPECT_EQ(done.load(), 0);
  std::vector<std::string> order;
  for (int i = 0; i < 3; ++i) {
    auto r = ch->RecvFor(kWait);
    ASSERT_TRUE(r);
    order.push_back((**r)[0].Id);
  }
  a.join();
  b.join();
  EXPECT_EQ(done.load(), 2);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third"}));
  in::SetReadRecordsCh(nullptr);
}

TEST(HandOver, ConcurrentBatchesStayWhole) {
  auto ch = std::make_shared<in::RecordsChannel>(4);
  in::SetReadRecordsCh(ch);
  constexpr int kThreads = 6, kBatches = 200, kSize = 20;
  std::vector<std::jthread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([t] {
      for (int b = 0; b < kBatches; ++b) {
        if (t % 2 == 0) {
          model::Records rs;
          for (int i = 0; i < kSize; ++i) rs.push_back({std::to_string(t), 0xC0, std::to_string(b), i});
          in::ReadStructCallback(std::move(rs));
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
          DllReadCallback(kSize, r);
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
  in::SetReadRecordsCh(nullptr);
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
    in::WriteStructCallback({{items.empty() ? "" : items[0].TagId, "ok", true}});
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

// A started unit with its three queues, stopped at the end.
struct UnitRig {
  std::stop_source ctx;
  InputUnit unit;
  std::shared_ptr<in::WriteResultChannel> results = std::make_shared<in::WriteResultChannel>(0);
  std::shared_ptr<WriteChannel> writes = std::make_shared<WriteChannel>(10);
  std::shared_ptr<in::RecordsChannel> reads = std::make_shared<in::RecordsChannel>(10);
  void Start() {
    unit.DriverLaunch();
    unit.StartWriteResultProducer(ctx.get_token(), results);
    unit.StartWriteRecordsConsumer(ctx.get_token(), writes);
    unit.StartReadRecordsProducer(ctx.get_token(), reads);
  }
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

    // A write answered from inside writeTags, one from the library's thread.
    rig.writes->Send(model::GoWrite{"RW", {{"d.t1", "7"}, {"d.t2", "fail"}}});
    auto res = rig.results->RecvFor(kWait);
    ASSERT_TRUE(res);
    EXPECT_EQ(*res, (in::WriteResults{{"d.t1", "7", true}, {"d.t2", "fail", false}}));
    rig.writes->Send(model::GoWrite{"RW", {{"d.t3", "async-1"}}});
    res = rig.results->RecvFor(kWait);
    ASSERT_TRUE(res);
    EXPECT_EQ(*res, (in::WriteResults{{"d.t3", "async-1", true}}));

    // An id too long for the field is answered failed on the bus; the rest is written.
    std::string longId(100, 'L');
    rig.writes->Send(model::GoWrite{"RW", {{longId, "1"}, {"d.t4", "4"}}});
    res = rig.results->RecvFor(kWait);
    ASSERT_TRUE(res);
    EXPECT_EQ(*res, (in::WriteResults{{"d.t4", "4", true}}));
    EXPECT_EQ(sub.Take(1), (std::vector<model::GoWriteResult>{{longId, "1", false}}));

    // Zero items still reach writeTags.
    rig.writes->Send(model::GoWrite{"RW", {}});
    // Writes to a read-only library, a failed start, an unknown name.
    rig.writes->Send(model::GoWrite{"RO", {{"r.1", "1"}}});
    rig.writes->Send(model::GoWrite{"NOSTART", {{"n.1", "2"}}});
    rig.writes->Send(model::GoWrite{"nope", {{"x.1", "3"}, {"x.2", "4"}}});
    EXPECT_EQ(sub.Take(4), (std::vector<model::GoWriteResult>{
                               {"r.1", "1", false}, {"n.1", "2", false}, {"x.1", "3", false}, {"x.2", "4", false}}));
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
  rig.writes->Send(model::GoWrite{"NW", {{"a.1", "1"}, {"a.2", "2"}}});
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
  rig.writes->Send(model::GoWrite{"FakeThrow", {{"a.1", "throw"}}});
  EXPECT_EQ(sub.Take(1), (std::vector<model::GoWriteResult>{{"a.1", "throw", false}}));
  rig.writes->Send(model::GoWrite{"FakeThrow", {{"a.2", "5"}}});
  auto res = rig.results->RecvFor(kWait);
  ASSERT_TRUE(res);
  EXPECT_EQ(*res, (in::WriteResults{{"a.2", "ok", true}}));
  // An empty write to an input without write support publishes nothing.
  rig.writes->Send(model::GoWrite{"FakeRO", {}});
  rig.writes->Send(model::GoWrite{"nobody", {{"z", "1"}}});
  EXPECT_EQ(sub.Take(1), (std::vector<model::GoWriteResult>{{"z", "1", false}}));
  rig.ctx.request_stop();
  ASSERT_TRUE(WaitFor([&] { return fake->Log().back() == "stop"; }));
}

}  // namespace
