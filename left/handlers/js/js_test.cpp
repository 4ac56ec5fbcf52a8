#include "left/handlers/js/js.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "left/handlers/js/testutil.h"
#include "left/leftdb/handlerSets/jsSets/jsSets.h"
#include "tests/support/opendb.h"
#include "tests/support/timescale.h"
#include "utils/runtime.h"

namespace left::handlers::js {
namespace {

using namespace std::chrono_literals;
using model::JavascriptSet;
using model::WriteItemList;

int64_t At(const char* local) {
  std::tm tm{};
  strptime(local, "%Y-%m-%d %H:%M:%S", &tm);
  tm.tm_isdst = -1;
  return mktime(&tm);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; ++at) ++n;
  return n;
}

void Change(const std::string& id, const std::string& val, uint8_t status = model::QUALITY_GOOD) {
  eventbus::PublishCOVRecords(model::MakeRecords({{id, status, val, 0}}));
}

class JSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    tap_.Drain(30ms);
  }
  std::unique_ptr<JSAgent> Start(std::vector<JavascriptSet> sets, const char* now = "2027-01-04 08:00:00",
                                 std::chrono::milliseconds limit = 3000ms) {
    clock_ = std::make_shared<utils::cron::FakeClock>(At(now));
    auto a = std::make_unique<JSAgent>(JSOptions{dir_ / "cache.json", clock_, limit});
    auto err = a->Start({}, std::any(std::move(sets)));
    EXPECT_FALSE(err) << err.value_or("");
    return a;
  }
  // Write requests to `tag` within `quiet` after the last one (the others
  // are dropped).
  size_t Writes(const std::string& tag, std::chrono::milliseconds quiet = 200ms) { return Tally(quiet)[tag]; }
  // Write items by tag within `quiet` after the last one.
  std::map<std::string, size_t> Tally(std::chrono::milliseconds quiet = 200ms) {
    std::map<std::string, size_t> n;
    for (const auto& w : tap_.Drain(quiet))
      for (const auto& it : w) ++n[it.TagId];
    return n;
  }
  // Write items by tag over `span` (for scripts that never fall quiet),
  // kTimeScale times as long in a sanitizer build.
  std::map<std::string, size_t> TallyFor(std::chrono::milliseconds span) {
    std::map<std::string, size_t> n;
    const auto end = std::chrono::steady_clock::now() + testsupport::Scaled(span);
    for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
      auto w = tap_.Next(std::chrono::ceil<std::chrono::milliseconds>(end - now));
      if (!w) break;
      for (const auto& it : *w) ++n[it.TagId];
    }
    return n;
  }

  testsupport::TempDir dir_;
  std::shared_ptr<utils::cron::FakeClock> clock_;
  testing::WriteTap& tap_ = testing::WriteTap::Get();
};

TEST(JSCron, ExpressionsAndTheirErrors) {
  struct Case {
    const char* param;
    const char* expr;
    const char* err;
  };
  const Case cases[] = {
      {"08:05:00", "00 05 08 * * *", ""},
      {"8:5:0", "0 5 8 * * *", ""},
      {"23:59:59", "59 59 23 * * *", ""},
      {"24:00:00", "", "time hour is wrong24:00:00"},
      {"12:00", "", "time format is wrong12:00"},
      {"12:00:00:00", "", "time format is wrong12:00:00:00"},
      {"12:60:99", "", "time second is wrong12:60:99"},
      {"12:60:00", "", "time minute is wrong12:60:00"},
      {"-1:00:00", "", "time hour is wrong-1:00:00"},
      {"+-0:00:00", "", "time hour is wrong+-0:00:00"},  // one sign only
      {"a:00:00", "", "time hour is wrong a:00:00"},
      {"99999999999:00:00", "", "time hour is wrong99999999999:00:00"},
  };
  for (const auto& c : cases) {
    std::string err;
    auto e = getCronExpression(c.param, &err);
    EXPECT_EQ(e.value_or(""), c.expr) << c.param;
    std::string want = c.err;
    if (want == "time hour is wrong a:00:00") want = "time hour is wronga:00:00";
    EXPECT_EQ(err, want) << c.param;
  }
}

TEST_F(JSTest, CronScriptsFireAtTheirTime) {
  ::testing::internal::CaptureStdout();
  auto a = Start({{"a", "cron", "08:05:00", "WriteString('c1', 'a')"},
                  {"b", "cron", "8:5:0", "WriteString('c2', 'b')"},
                  {"bad", "cron", "24:00:00", "WriteString('c3', 'x')"},
                  {"empty", "cron", "", "WriteString('c3', 'x')"},
                  {"case", "CRON", "08:05:00", "WriteString('c3', 'x')"}});
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(Count(out, "time hour is wrong24:00:00"), 1u) << out;
  ASSERT_TRUE(a->WaitCronHandled(clock_->Now()));
  clock_->Set(At("2027-01-04 08:04:59"));
  ASSERT_TRUE(a->WaitCronHandled(clock_->Now()));
  EXPECT_EQ(tap_.Drain(100ms).size(), 0u);
  ::testing::internal::CaptureStdout();
  clock_->Set(At("2027-01-04 08:05:00"));
  ASSERT_TRUE(a->WaitCronHandled(clock_->Now()));
  auto tally = Tally();
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(tally, (std::map<std::string, size_t>{{"c1", 1}, {"c2", 1}}));
  EXPECT_EQ(Count(out, "cron start running:"), 2u) << out;
  clock_->Set(At("2027-01-05 08:05:00"));
  ASSERT_TRUE(a->WaitCronHandled(clock_->Now()));
  EXPECT_EQ(Writes("c1"), 1u);
  a->Stop();
}

TEST_F(JSTest, Timers) {
  ::testing::internal::CaptureStdout();
  auto a = Start({{"50", "timer", "50", "WriteString('t50', 'x')"},
                  {"0", "timer", "0", "WriteString('t0', 'x')"},
                  {"-5", "timer", "-5", "WriteString('tm5', 'x')"},
                  {"abc", "timer", "abc", "WriteString('tabc', 'x')"},
                  {"empty", "timer", "", "WriteString('tabc', 'x')"},
                  {"case", "Timer", "100", "WriteString('tabc', 'x')"},
                  {"third", "timer", "100",
                   "var n = (typeof n === 'undefined' ? 0 : n) + 1; WriteInt('t3', n); if (n == 3) throw new "
                   "Error('boom');"}});
  std::this_thread::sleep_for(1050ms);
  a.reset();
  std::string out = ::testing::internal::GetCapturedStdout();
  std::map<std::string, std::vector<std::string>> seen;
  for (const auto& w : tap_.Drain(100ms))
    for (const auto& it : w) seen[it.TagId].push_back(it.TagValue);
  for (const char* t : {"t50", "t0", "tm5"}) {
    EXPECT_GE(seen[t].size(), 8u) << t;  // every 100 ms plus the run time
    EXPECT_LE(seen[t].size(), 12u) << t;
  }
  EXPECT_EQ(seen["tabc"].size(), 0u);
  // The kept interpreter's globals carry the count; the third run throws.
  EXPECT_EQ(seen["t3"], (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(Count(out, "js has a error: Error: boom"), 1u) << out;
}

TEST_F(JSTest, ChangeScripts) {
  auto a = Start({{"c", "change", "ch.t", "WriteString('ch.run', 'x')"},
                  {"d", "change", "ch.u", "WriteString('ch.run2', 'x')"},
                  {"e", "change", "", "WriteString('ch.run3', 'x')"},
                  {"s", "start", "", "WriteString('st.run', 'x')"}});
  EXPECT_EQ(Writes("st.run"), 1u);  // Start returned with the watchers set up; the script after them ran
  Change("ch.t", "");               // a Good empty text: no run
  Change("ch.t", "1");
  Change("ch.t", "2", model::QUALITY_BAD);
  Change("ch.t", "1");
  Change("ch.t", "3");
  Change("ch.u", "7");
  auto all = tap_.Drain(300ms);
  size_t runs = 0, runs2 = 0;
  for (const auto& w : all)
    for (const auto& it : w) runs += it.TagId == "ch.run", runs2 += it.TagId == "ch.run2";
  EXPECT_EQ(runs, 2u);
  EXPECT_EQ(runs2, 1u);
  // Several triggering records in one batch: several runs.
  eventbus::PublishCOVRecords(
      model::MakeRecords({{"ch.t", model::QUALITY_GOOD, "4", 0}, {"ch.t", model::QUALITY_GOOD, "5", 0}}));
  EXPECT_EQ(Writes("ch.run"), 2u);
}

// The runs of a change row are serial: while one runs, later changes wait in
// the row's backlog, whose oldest waiting run goes beyond kRowBacklog, said
// in one WARNING naming the script (at most one each ten seconds).
TEST_F(JSTest, ChangeRowsRunOneAtATimeWithABoundedBacklog) {
  ::testing::internal::CaptureStdout();
  auto a = Start({{"slowrow", "change", "bk.t",
                   "if (ReadStore('bk.in') === 'x') WriteString('bk.overlap', 'x');"
                   "WriteStore('bk.in', 'x'); Sleep(20); WriteStore('bk.in', ''); WriteString('bk.run', 'x')"},
                  {"other", "change", "bk.u", "WriteString('bk.other', 'x')"}});
  constexpr int kChanges = 150;
  for (int i = 0; i < kChanges; ++i) Change("bk.t", std::to_string(i));
  Change("bk.u", "1");  // another row is not held up by the slow one
  auto first = TallyFor(1000ms);
  EXPECT_EQ(first["bk.other"], 1u);
  auto rest = Tally(1000ms);
  const size_t runs = first["bk.run"] + rest["bk.run"];
  std::string out = ::testing::internal::GetCapturedStdout();
  // One running (unless the first run had not begun yet), kRowBacklog
  // waiting, the rest dropped.
  EXPECT_GE(runs, JSAgent::kRowBacklog);
  EXPECT_LE(runs, JSAgent::kRowBacklog + 1);
  EXPECT_EQ(first["bk.overlap"] + rest["bk.overlap"], 0u);
  EXPECT_EQ(Count(out, "js script [slowrow] (change bk.t) is triggered faster than it runs"), 1u) << out;
  EXPECT_EQ(a->RunningRuns(), 2u);  // the two watchers
}

TEST_F(JSTest, RunFailuresAndRunawayScripts) {
  ::testing::internal::CaptureStdout();
  auto a = Start({{"busy", "change", "rw.t", "while (true) {}"},
                  {"caught", "change", "rw.u", "while (true) { try { while (true) {} } catch (e) {} }"},
                  {"sleeper", "start", "", "for (;;) { Sleep(50); }"},
                  {"throws", "start", "", "throw new Error('bad')"}},
                 "2027-01-04 08:00:00", 200ms);
  Change("rw.t", "1");
  Change("rw.u", "1");
  std::this_thread::sleep_for(2000ms);  // ten times the limit
  EXPECT_EQ(a->RunningRuns(), 3u);      // the sleeper and the two watchers
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(Count(out, "js has a errorRangeError: execution timeout"), 2u) << out;
  EXPECT_EQ(Count(out, "js has a errorError: bad"), 1u) << out;
}

TEST_F(JSTest, StartChecksStoreAndProvider) {
  JSAgent a(JSOptions{dir_ / "cache.json"});
  EXPECT_EQ(a.Start({}, std::any(1)).value_or(""), "js configure is not validate");
  EXPECT_EQ(a.Start({}, std::any(std::vector<JavascriptSet>{})).value_or(""), "no item in js");
  // A store that cannot be opened starts nothing.
  JSAgent b(JSOptions{dir_ / "missing/cache.json"});
  ::testing::internal::CaptureStdout();
  auto err = b.Start({}, std::any(std::vector<JavascriptSet>{{"s", "start", "", "WriteString('nostore', 'x')"}}));
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(err);
  EXPECT_NE(out.find("ERROR JavaScript"), std::string::npos) << out;
  EXPECT_EQ(Writes("nostore"), 0u);
  // The store is shared by the scripts and outlives a restart.
  {
    auto c = Start({{"w", "start", "", "WriteStore('k', 'v1')"}});
    std::this_thread::sleep_for(200ms);
  }
  auto d = Start({{"r", "start", "", "WriteString('restored', ReadStore('k'))"}});
  auto got = tap_.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (WriteItemList{{"restored", "v1"}}));

  testsupport::TempDir db;
  auto conf = testsupport::OpenConfigDb(db / "c.db", {"INSERT INTO left_handler_js VALUES "
                                                      "('a','start','','1',1),('off','start','','1',0),"
                                                      "('n','cron',NULL,'1',1),('b','timer','100','2',1)"});
  leftdb::handlerSets::jsSets::jsProvider p;
  ::testing::internal::CaptureStdout();
  auto [sets, perr] = p.GetSets(*conf);
  out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(perr);
  const auto* list = std::any_cast<std::vector<JavascriptSet>>(&sets);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].Type, "timer");
  EXPECT_EQ((*list)[1].Parameter, "100");
  EXPECT_NE(out.find("ERROR LeftDB"), std::string::npos) << out;
}

// The threads of the process outside the runtime's worker pool (whose size
// is the runtime's own business), once the ones just started have taken
// their names: until then a thread bears the name of the one that made it,
// the main thread's or, for a worker the pool grows, the loop's. A thread
// that ended while it was listed has no name and is not counted.
size_t Threads() {
  std::string mainName;
  std::getline(std::ifstream("/proc/self/comm"), mainName);
  for (int tries = 0;; ++tries) {
    size_t n = 0, unnamed = 0, loops = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(e.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name.empty()) continue;
      unnamed += name == mainName;
      loops += name == "gw-loop";
      n += name != "gw-worker";
    }
    if ((unnamed <= 1 && loops <= 1) || tries == 200) return n;
    std::this_thread::sleep_for(1ms);
  }
}

// Watchers and timers hold no thread of the handler and a start script holds
// a task of its own while it runs: at most one thread a start script, none
// at rest whatever the timer and change scripts.
TEST_F(JSTest, ThreadsStayFewWhateverTheScripts) {
  constexpr int kEach = 12;
  utils::Loop();  // the runtime's threads are there before the count
  const size_t before = Threads();
  std::vector<JavascriptSet> sets;
  for (int i = 0; i < kEach; ++i) {
    const std::string n = std::to_string(i);
    sets.push_back({"c" + n, "change", "thr." + n, "WriteString('thr.change', 'x')"});
    sets.push_back({"t" + n, "timer", "100", "WriteString('thr.timer', 'x')"});
    sets.push_back({"s" + n, "start", "", "Sleep(100); WriteString('thr.start', 'x')"});
  }
  auto a = Start(sets);
  for (int i = 0; i < kEach; ++i) Change("thr." + std::to_string(i), "1");
  size_t most = 0;
  for (int i = 0; i < 10; ++i) {
    most = std::max(most, Threads());
    std::this_thread::sleep_for(50ms);
  }
  // The start scripts have ended; the timers tick on and the watchers wait.
  const auto end = std::chrono::steady_clock::now() + 3s;
  while (Threads() > before && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  const size_t rest = Threads();
  auto tally = TallyFor(200ms);
  EXPECT_LE(most - before, size_t(kEach));
  EXPECT_EQ(rest, before);
  EXPECT_EQ(tally["thr.change"], size_t(kEach));
  EXPECT_EQ(tally["thr.start"], size_t(kEach));
  EXPECT_GE(tally["thr.timer"], size_t(kEach));  // every timer ticked
  Change("thr.0", "2");
  tally = TallyFor(500ms);
  EXPECT_EQ(Threads(), before);
  EXPECT_EQ(tally["thr.change"], 1u);
  EXPECT_GE(tally["thr.timer"], size_t(kEach));  // still ticking
  a.reset();
}

// A start script holds its task while it runs (they all run at once) and
// gives it back when it ends.
TEST_F(JSTest, StartScriptsHoldATaskWhileTheyRun) {
  utils::Loop();
  const size_t before = Threads();
  std::vector<JavascriptSet> sets;
  for (int i = 0; i < 6; ++i)
    sets.push_back({"s" + std::to_string(i), "start", "", "Sleep(1500); WriteString('idle', 'x')"});
  auto a = Start(sets);
  auto end = std::chrono::steady_clock::now() + 1s;
  while (Threads() < before + 6 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Threads() - before, 6u);  // all six sleep at once
  EXPECT_EQ(a->RunningRuns(), 6u);
  end = std::chrono::steady_clock::now() + 4s;
  while (Threads() > before && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Threads(), before);
  EXPECT_EQ(Writes("idle"), 6u);
  EXPECT_EQ(a->RunningRuns(), 0u);
  a.reset();
}

// Start scripts that never end (a loop of pauses is legal) take no thread the
// other runs need: beside forty of them a timer keeps its period.
TEST_F(JSTest, LoopingStartScriptsLeaveTimersOnTime) {
  std::vector<JavascriptSet> sets;
  for (int i = 0; i < 40; ++i) sets.push_back({"s" + std::to_string(i), "start", "", "for (;;) { Sleep(100); }"});
  sets.push_back({"t", "timer", "200", "WriteString('loop.timer', 'x')"});
  ::testing::internal::CaptureStdout();
  auto a = Start(sets);
  using Clock = std::chrono::steady_clock;
  std::vector<Clock::time_point> at{Clock::now()};
  const auto end = at.front() + 3s;
  for (auto now = Clock::now(); now < end; now = Clock::now()) {
    auto w = tap_.Next(std::chrono::ceil<std::chrono::milliseconds>(end - now));
    if (!w) break;
    for (const auto& it : *w)
      if (it.TagId == "loop.timer") at.push_back(Clock::now());
  }
  at.push_back(Clock::now());
  EXPECT_EQ(a->RunningRuns(), 41u);
  a->Stop();  // cuts the pauses short and joins the start tasks
  EXPECT_EQ(a->RunningRuns(), 0u);
  a.reset();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_GE(at.size(), 10u) << out;  // about 15 runs in the three seconds
  for (size_t i = 1; i < at.size(); ++i)
    EXPECT_LT(at[i] - at[i - 1], 1s) << "gap " << i << " of " << at.size() - 1 << "\n" << out;
}

}  // namespace
}  // namespace left::handlers::js
