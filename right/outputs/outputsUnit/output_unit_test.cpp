/*
 * Drives OutputUnit with fake outputs registered under short names, checking configuration by row
 * kind, library loading, start failures, bus fan-out and stop. The fakes append what they were
 * asked to do to a shared journal, and per-name behaviours make them fail on load, on start or on
 * a first feed. The last tests run the OPC UA output through the unit against a fixture library
 * whose recorded calls are compared as text.
 */
#include "right/outputs/outputsUnit/output_unit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "eventbus/eventbus.h"
#include "right/outputs/dll_output.h"
#include "right/outputs/opcua/opcua.h"
#include "right/outputs/testlib/fixout_client.h"
#include "utils/platform.h"

namespace right::outputs::outputsUnit {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// What the fake outputs were asked to do, in order.
class Journal {
 public:
  // Notifies after the lock is released so woken waiters do not block on it.
  void Add(std::string line) {
    {
      std::lock_guard lk(mu_);
      lines_.push_back(std::move(line));
    }
    cv_.notify_all();
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Waits until `n` lines hold `part`.
  bool WaitCount(const std::string& part, size_t n) {
    std::unique_lock lk(mu_);
    // Gives up after 20 seconds and returns false, so a missing call fails the assertion instead
    // of hanging.
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return CountLocked(part) >= n; });
  }
  size_t Count(const std::string& part) {
    std::lock_guard lk(mu_);
    return CountLocked(part);
  }
  void Clear() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }

 private:
  size_t CountLocked(const std::string& part) {
    size_t n = 0;
    // Each line holding the part adds one, however often the part occurs in that line.
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Shared by every fake, since the registry creators build them without access to a test object.
Journal journal;

struct Behaviour {
  bool start_fails = false;
  bool load_fails = false;
  bool feed_throws_once = false;
};
// Read once by FakeAll's constructor, so a test must set an entry before the output is configured.
std::map<std::string, Behaviour> behaviours;

// Answers every contract but the read feed.
class FakeAll : public IOutputPlugin,
                public ISimplePlugin,
                public IComplexPlugin,
                public IMultiPlugin,
                public IDllOutputPlugin,
                public ICOVUpdatePlugin,
                public IOutputAlarmPlugin {
 public:
  // Copies the behaviour; an unknown name inserts and copies the defaults, all false.
  explicit FakeAll(std::string name) : name_(std::move(name)), b_(behaviours[name_]) {}
  Error Start(std::stop_token) override {
    journal.Add(name_ + ":Start");
    if (b_.start_fails) return std::string("boom");
    return std::nullopt;
  }
  void SetConfigure(const std::string& config, sets::RowList tags) override {
    journal.Add(name_ + ":Simple(" + config + "," + std::to_string(tags.size()) + ")");
  }
  Error SetConfigure(std::shared_ptr<utils::sqldb::DB>) override {
    journal.Add(name_ + ":Complex");
    // The unit ignores this error, so the output stays configured.
    return std::string("ignored");
  }
  void SetConfigure(std::vector<rightdb::StructChannel> ch) override {
    journal.Add(name_ + ":Multi(" + std::to_string(ch.size()) + ")");
  }
  Error LoadDllDriver() override {
    journal.Add(name_ + ":Load");
    if (b_.load_fails) return std::string("no library");
    return std::nullopt;
  }
  void SetDllName(const std::string& n) override { journal.Add(name_ + ":SetDllName(" + n + ")"); }
  void Stop() override { journal.Add(name_ + ":Stop"); }
  void UpdateCOV(const std::string& records) override {
    // Only the first change batch throws, per instance; later ones are journaled.
    if (b_.feed_throws_once && !thrown_) {
      thrown_ = true;
      throw std::runtime_error("feed failure");
    }
    // The address of the text lets a test tell whether two outputs were handed the same string
    // object.
    journal.Add(name_ + ":COV " + records + " @" + std::to_string(reinterpret_cast<uintptr_t>(&records)));
  }
  void NotifyAlarm(const model::AlarmHistory& a) override { journal.Add(name_ + ":Alarm " + a.TagId); }

 private:
  std::string name_;
  Behaviour b_;
  bool thrown_ = false;
};

// Only starts (as the MQTT output does).
class FakeBare : public IOutputPlugin {
 public:
  // No library and no feeds: it is never loaded, fed or stopped.
  explicit FakeBare(std::string name) : name_(std::move(name)) {}
  Error Start(std::stop_token) override {
    journal.Add(name_ + ":Start");
    return std::nullopt;
  }

 private:
  std::string name_;
};

// Takes collected records.
class FakeRead : public IOutputPlugin, public IReadUpdatePlugin {
 public:
  explicit FakeRead(std::string name) : name_(std::move(name)) {}
  Error Start(std::stop_token) override { return std::nullopt; }
  void UpdateReadRecords(const std::string& records) override { journal.Add(name_ + ":Read " + records); }

 private:
  std::string name_;
};

class OutputUnitTest : public ::testing::Test {
 protected:
  // With the platform set to linux, library names gain .so; each creator builds a new fake per
  // call.
  void SetUp() override {
    utils::SetPlatformName("linux");
    journal.Clear();
    behaviours.clear();
    for (const char* k : {"A", "B", "C", "F"}) Add(k, [k] { return std::make_shared<FakeAll>(k); });
    Add("D", [] { return std::make_shared<FakeBare>("D"); });
    Add("R", [] { return std::make_shared<FakeRead>("R"); });
  }
  // U1, U2 and OPCUA get registered by fallbacks and by opcua::Register during tests, so they are
  // removed too.
  void TearDown() override {
    for (const char* k : {"A", "B", "C", "D", "F", "R", "U1", "U2", "OPCUA"}) Remove(k);
  }
};

// A table of rows by kind. A kind 1 row for F with no library still calls SetDllName with empty
// text, while kind 2 does not. An unregistered name with a library falls back to a generic output
// registered under it; otherwise a warning is logged, as for every unregistered kind 0 row.
TEST_F(OutputUnitTest, ConfigurationByKindRegistrationAndLibraryName) {
  struct Case {
    int kind;
    std::string name;
    std::string dll;
    std::vector<std::string> journal;
    std::vector<std::string> running;
    std::string fallback;  // "simple", "multi" or ""
    bool warned;
  } cases[] = {
      {1, "F", "", {"F:SetDllName()", "F:Simple({\"a\":1},2)"}, {"F"}, "", false},
      {1, "F", "x", {"F:SetDllName(x)", "F:Simple({\"a\":1},2)"}, {"F"}, "", false},
      {1, "U1", "fixout_full", {}, {"U1"}, "simple", false},
      {1, "U1", "", {}, {}, "", true},
      {1, "", "fixout_full", {}, {}, "", true},
      {0, "F", "", {"F:SetDllName()", "F:Complex"}, {"F"}, "", false},
      {0, "U1", "fixout_full", {}, {}, "", true},
      {2, "F", "", {"F:Multi(1)"}, {"F"}, "", false},
      {2, "F", "y", {"F:SetDllName(y)", "F:Multi(1)"}, {"F"}, "", false},
      {2, "U2", "fixout_full", {}, {"U2"}, "multi", false},
      {2, "U2", "", {}, {}, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("kind " + std::to_string(c.kind) + " name [" + c.name + "] dll [" + c.dll + "]");
    journal.Clear();
    // Fallbacks register U1 and U2, so each case must start with neither registered.
    Remove("U1");
    Remove("U2");
    OutputUnit unit;
    testing::internal::CaptureStdout();
    switch (c.kind) {
      case 0:
        unit.SetComplexOutputConfigure(c.name, nullptr, c.dll);
        break;
      case 1:
        unit.SetSimpleOutputConfigure(c.name, R"({"a":1})", {sets::Row{}, sets::Row{}}, c.dll);
        break;
      case 2:
        unit.SetMultiOutputConfigure(c.name, {rightdb::StructChannel{}}, c.dll);
        break;
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(journal.Lines(), c.journal);
    EXPECT_EQ(unit.RunningNames(), c.running);
    EXPECT_EQ(unit.RunningProcessors(), static_cast<int>(c.running.size()));
    if (c.warned) {
      EXPECT_THAT(out, HasSubstr("WARNING outputs"));
      EXPECT_THAT(out, HasSubstr("output plugin [" + c.name + "] not found in packages"));
    } else {
      // Nothing may be logged when the row was accepted.
      EXPECT_EQ(out, "");
    }
    if (!c.fallback.empty()) {
      auto creator = Find(c.name);
      ASSERT_TRUE(creator);
      auto p = creator();
      EXPECT_EQ(p, creator());  // the one instance already made
      if (c.fallback == "simple") {
        auto s = std::dynamic_pointer_cast<SimpleOutput>(p);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->Dll().DllName(), "fixout_full.so");
        // Both rows given above end up in the generic output's task.
        EXPECT_EQ(s->Set.Task.size(), 2u);
      } else {
        auto m = std::dynamic_pointer_cast<MultiOutput>(p);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->Dll().DllName(), "fixout_full.so");
      }
    }
  }
}

// B fails its load, U1 falls back to a generic output whose library does not exist, and D has no
// library, so only A and D survive loading.
TEST_F(OutputUnitTest, LaterRowReplacesAndLoadingDropsUnloadable) {
  behaviours["B"].load_fails = true;
  OutputUnit unit;
  unit.SetComplexOutputConfigure("A", nullptr, "");
  // The second A replaces the first before any load, so only one A is loaded.
  unit.SetComplexOutputConfigure("A", nullptr, "second");
  unit.SetComplexOutputConfigure("B", nullptr, "");
  unit.SetComplexOutputConfigure("D", nullptr, "");
  unit.SetSimpleOutputConfigure("U1", "{}", {sets::Row{}}, "nosuch_library");
  EXPECT_EQ(unit.RunningNames(), (std::vector<std::string>{"A", "B", "D", "U1"}));
  testing::internal::CaptureStdout();
  unit.DriverLaunch();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(unit.RunningNames(), (std::vector<std::string>{"A", "D"}));
  EXPECT_EQ(journal.Count("A:Load"), 1u);  // only the later A is left
  EXPECT_THAT(out, HasSubstr("library [nosuch_library.so] load failure"));
}

TEST_F(OutputUnitTest, FansOutOnceEncodedBatchesInListOrderAndStops) {
  behaviours["B"].feed_throws_once = true;
  behaviours["C"].start_fails = true;
  OutputUnit unit;
  // All five are configured as kind 0 rows with no library name.
  for (const char* n : {"A", "B", "C", "D", "R"}) unit.SetComplexOutputConfigure(n, nullptr, "");
  unit.DriverLaunch();
  std::stop_source ctx;
  testing::internal::CaptureStdout();
  unit.Start(ctx.get_token());
  std::string started = testing::internal::GetCapturedStdout();
  EXPECT_THAT(started, HasSubstr("output plugin [C] start failure [boom]"));
  // C is dropped by its failed start; the others stay, whatever their contracts.
  EXPECT_EQ(unit.RunningNames(), (std::vector<std::string>{"A", "B", "D", "R"}));

  testing::internal::CaptureStdout();
  // First batch: A journals it, while B throws and the unit logs the failure.
  eventbus::PublishCOVRecords(model::MakeRecords({model::GoRecord{"t.1", model::QUALITY_GOOD, "1", 10}}));
  ASSERT_TRUE(journal.WaitCount("A:COV", 1));
  eventbus::PublishCOVRecords(model::MakeRecords({model::GoRecord{"t.2", model::QUALITY_BAD, "2", 20}}));
  ASSERT_TRUE(journal.WaitCount("B:COV", 1));  // B threw on the first batch and still gets the second
  model::AlarmHistory alarm;
  alarm.TagId = "t.9";
  eventbus::PublishAlarm(alarm);
  // Two alarms arrive, for A and B: C was dropped, and D and R lack the alarm contract.
  ASSERT_TRUE(journal.WaitCount(":Alarm t.9", 2));
  eventbus::PublishCollectRecords(model::MakeRecords({model::GoRecord{"t.3", model::QUALITY_UNKNOWN, "3", 30}}));
  ASSERT_TRUE(journal.WaitCount("R:Read", 1));
  std::string fed = testing::internal::GetCapturedStdout();
  EXPECT_THAT(fed, HasSubstr("output plugin [B] UpdateCOV failure [feed failure]"));

  std::vector<std::string> covs;
  for (const auto& l : journal.Lines())
    if (l.find(":COV") != std::string::npos) covs.push_back(l);
  ASSERT_EQ(covs.size(), 3u);
  // Quality good encodes as Good, bad as Error and unknown as Unknown.
  const std::string b1 = R"([{"id":"t.1","status":"Good","val":"1","timestamp":10}])";
  const std::string b2 = R"([{"id":"t.2","status":"Error","val":"2","timestamp":20}])";
  EXPECT_EQ(covs[0].substr(0, covs[0].find(" @")), "A:COV " + b1);
  EXPECT_EQ(covs[1].substr(0, covs[1].find(" @")), "A:COV " + b2);
  EXPECT_EQ(covs[2].substr(0, covs[2].find(" @")), "B:COV " + b2);
  // One encoding per batch: both outputs were handed the same text object.
  EXPECT_EQ(covs[1].substr(covs[1].find(" @")), covs[2].substr(covs[2].find(" @")));
  // R's collected batch uses the same record encoding as the change batches.
  EXPECT_EQ(journal.Count("R:Read [{\"id\":\"t.3\",\"status\":\"Unknown\",\"val\":\"3\",\"timestamp\":30}]"), 1u);
  auto lines = journal.Lines();
  auto a_alarm = std::find(lines.begin(), lines.end(), "A:Alarm t.9");
  auto b_alarm = std::find(lines.begin(), lines.end(), "B:Alarm t.9");
  // Fan-out follows name order, so A is notified before B.
  EXPECT_LT(a_alarm, b_alarm);

  // Stopping the context runs the unit's stop, which cancels the fan-outs and then stops A and B.
  ctx.request_stop();
  ASSERT_TRUE(journal.WaitCount(":Stop", 2));
  // Polls for up to 20 seconds until the running map is cleared.
  for (int i = 0; i < 2000 && !unit.RunningNames().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_THAT(unit.RunningNames(), IsEmpty());
  EXPECT_EQ(unit.ActiveFanOuts(), 0);
  // C failed to start: never fed nor stopped.
  EXPECT_EQ(journal.Count("C:COV"), 0u);
  EXPECT_EQ(journal.Count("C:Alarm"), 0u);
  EXPECT_EQ(journal.Count("C:Stop"), 0u);
  // D is not library-backed, so it gets no stop call.
  EXPECT_EQ(journal.Count("D:Stop"), 0u);
  EXPECT_EQ(journal.Count("A:Stop"), 1u);
  EXPECT_EQ(journal.Count("B:Stop"), 1u);
  // Ended fan-outs are no longer subscribed: later batches reach nobody.
  size_t before = journal.Lines().size();
  eventbus::PublishCOVRecords(model::MakeRecords({model::GoRecord{"t.4", model::QUALITY_GOOD, "4", 40}}));
  eventbus::PublishAlarm(alarm);
  // A short pause lets any late delivery show up before the count is compared.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(journal.Lines().size(), before);
}

TEST_F(OutputUnitTest, OutputsWithoutFeedsSubscribeNothing) {
  OutputUnit unit;
  unit.SetComplexOutputConfigure("D", nullptr, "");
  unit.DriverLaunch();
  std::stop_source ctx;
  unit.Start(ctx.get_token());
  // With no feed contract D gives no fan-out, so the count should already be zero.
  for (int i = 0; i < 2000 && unit.ActiveFanOuts() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(unit.ActiveFanOuts(), 0);
  // D still runs even though nothing is subscribed for it.
  EXPECT_EQ(unit.RunningNames(), (std::vector<std::string>{"D"}));
  ctx.request_stop();
}

TEST_F(OutputUnitTest, OpcUaRowThroughTheFixtureLibrary) {
  opcua::Register();
  fixout::Client lib("fixout_full.so");
  ASSERT_TRUE(lib.ok());
  OutputUnit unit;
  // The OPCUA creator from opcua::Register is found, so no fallback is used; a kind 1 row sets the
  // library name.
  unit.SetSimpleOutputConfigure("OPCUA", R"({"port":4840})", {sets::Row{{"deviceCode", "D1"}, {"id", "D1.a"}}},
                                "fixout_full");
  unit.DriverLaunch();
  ASSERT_EQ(unit.RunningProcessors(), 1);
  std::stop_source ctx;
  unit.Start(ctx.get_token());
  eventbus::PublishCOVRecords(model::MakeRecords({model::GoRecord{"D1.a", model::QUALITY_GOOD, "5", 1}}));
  model::AlarmHistory alarm;
  alarm.TagId = "D1.a";
  alarm.Level = 5;
  eventbus::PublishAlarm(alarm);
  // Polls the recorded calls for up to 20 seconds before giving up.
  auto wait_for = [&](const std::string& part) {
    for (int i = 0; i < 2000; ++i) {
      if (lib.Calls().find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  ASSERT_TRUE(wait_for("update "));
  ASSERT_TRUE(wait_for("event "));
  ctx.request_stop();
  // The stop line appears once the unit stops the library-backed output.
  ASSERT_TRUE(wait_for("stop\n"));
  std::string calls = lib.Calls();
  EXPECT_THAT(calls, HasSubstr("start {\"config\":{\"port\":4840},\"task\":[{\"id\":\"D1\",\"name\":\"D1\","
                               "\"description\":\"\",\"tags\":[{\"deviceCode\":\"D1\",\"id\":\"D1.a\"}]}]}\n"));
  EXPECT_THAT(calls, HasSubstr("update [{\"id\":\"D1.a\",\"status\":\"Good\",\"val\":\"5\",\"timestamp\":1}]\n"));
  EXPECT_THAT(calls, HasSubstr("\"tagId\":\"D1.a\"}\n"));
  // The alarm's Level of 5 never reaches the event text.
  EXPECT_THAT(calls, Not(HasSubstr("evel")));
}

TEST_F(OutputUnitTest, OpcUaWithoutLibraryNameIsDroppedAtLoading) {
  opcua::Register();
  OutputUnit unit;
  // An empty library name is still applied for kind 1 rows, so the name becomes only the suffix.
  unit.SetSimpleOutputConfigure("OPCUA", "{}", {sets::Row{{"deviceCode", "D1"}}}, "");
  EXPECT_EQ(unit.RunningProcessors(), 1);
  testing::internal::CaptureStdout();
  unit.DriverLaunch();
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("call library: [.so] failure"));
  // The output whose library cannot be loaded is dropped at loading.
  EXPECT_EQ(unit.RunningProcessors(), 0);
}

}  // namespace
}  // namespace right::outputs::outputsUnit
