// The system handler: the device-status check through the real cache and
// buses, the clock records, and the handler's tasks.
#include "left/handlers/system/system.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <regex>

#include "eventbus/eventbus.h"
#include "leftcache/leftcache.h"
#include "tests/support/bustap.h"
#include "tests/support/opendb.h"
#include "utils/files.h"
#include "utils/task.h"

namespace left::handlers::system {
namespace {

using model::QUALITY_BAD;
using model::QUALITY_GOOD;

// Stores each "<device>.<t>" tag in the structure with `device` as its third field, so
// GetTagInfoFromTag finds it.
void Register(const std::string& device, const std::vector<std::string>& tags) {
  for (const auto& t : tags) leftcache::structure::InsertTag({device + "." + t, "Modbus", device, model::AV});
}

// nullopt means no status tag was ever stored, which is not the same as "0".
std::optional<std::string> Status(const std::string& device) {
  model::GoRecord r;
  if (!leftcache::cache::GetCacheTag(model::DeviceStatusTag(device), r)) return std::nullopt;
  return r.Val;
}

// Steps run in order against the shared cache and bus, so each step sees the state left by the one
// before.
TEST(DeviceStatusTest, Cases) {
  struct Step {
    model::Records cached;  // stored before the batch (not part of it)
    model::Records batch;   // stored, then checked
    std::optional<std::string> status;
    std::vector<model::GoDeviceStatus> events;
  };
  struct Case {
    const char* name;
    std::string device;
    std::vector<Step> steps;
  };
  Register("dsA", {"a", "b"});
  Register("dsB", {"a", "b"});
  Register("dsC", {"a", "b"});
  // The mixed case in these names shows that the exclusion ignores case.
  Register("User", {"u"});
  Register("SYSTEM", {"s"});
  Register("calculate", {"c"});
  // Trace for dsC: a Bad record with no Good cached record stores "0" and publishes offline. Bad
  // plus Unknown matches the cached "0", so nothing is published. A Good record then stores "1"
  // and publishes online.
  const std::vector<Case> cases = {
      {"Error plus Good gives online", "dsA",
       {{{}, {{"dsA.a", QUALITY_BAD, "", 1}, {"dsA.b", QUALITY_GOOD, "1", 1}}, "1", {{"dsA", true}}}}},
      {"only Error with a Good cached tag stays online", "dsB",
       {{{{"dsB.b", QUALITY_GOOD, "2", 1}}, {{"dsB.a", QUALITY_BAD, "", 1}}, "1", {{"dsB", true}}},
        {{}, {{"dsB.a", QUALITY_BAD, "", 2}}, "1", {}}}},
      {"only Error and no Good cached tag: offline once", "dsC",
       {{{}, {{"dsC.a", QUALITY_BAD, "", 1}}, "0", {{"dsC", false}}},
        {{}, {{"dsC.a", QUALITY_BAD, "", 2}, {"dsC.b", model::QUALITY_UNKNOWN, "", 2}}, "0", {}},
        {{}, {{"dsC.b", QUALITY_GOOD, "5", 3}}, "1", {{"dsC", true}}}}},
      {"User never", "User", {{{}, {{"User.u", QUALITY_BAD, "", 1}}, std::nullopt, {}}}},
      {"SYSTEM never", "SYSTEM", {{{}, {{"SYSTEM.s", QUALITY_GOOD, "1", 1}}, std::nullopt, {}}}},
      {"calculate never", "calculate", {{{}, {{"calculate.c", QUALITY_GOOD, "1", 1}}, std::nullopt, {}}}},
      {"an unregistered tag is ignored", "dsNone", {{{}, {{"dsNone.x", QUALITY_GOOD, "1", 1}}, std::nullopt, {}}}},
  };
  // Subscribed before any check, so no event is missed.
  testsupport::BusTap<model::GoDeviceStatus> events(eventbus::SubscribeDeviceStatus);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int i = 0;
    for (const auto& s : c.steps) {
      SCOPED_TRACE(i++);
      // The cache is updated before the check, as in the running handler, where the check runs on
      // records already stored.
      if (!s.cached.empty()) leftcache::cache::InsertCache(s.cached);
      leftcache::cache::InsertCache(s.batch);
      // i was already incremented by SCOPED_TRACE, so the first step stamps 101.
      subDataHandler(s.batch, 100 + i);
      EXPECT_EQ(events.Drain(std::chrono::milliseconds(300)), s.events);
      EXPECT_EQ(Status(c.device), s.status);
    }
  }
}

// Seconds since 1970 of a local time.
SysClock::time_point Local(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // -1 lets mktime work out daylight saving time, so the given local time comes back unchanged.
  tm.tm_isdst = -1;
  return SysClock::from_time_t(std::mktime(&tm));
}

std::string Cached(const std::string& id) {
  model::GoRecord r;
  if (!leftcache::cache::GetCacheTag(id, r)) return "<none>";
  return r.Val;
}

TEST(SystemClockTest, RecordsAndMinuteOnlyAtStartAndSecondZero) {
  // Second 5 without withMinute: no minute record.
  auto t = Local(2024, 12, 10, 8, 5, 5);
  int64_t ts = SysClock::to_time_t(t);
  EXPECT_EQ(ClockRecords(t, false), (model::Records{{"system.TIME", QUALITY_GOOD, "2024-12-10 08:05:05", ts},
                                                    {"system.TIME_SECOND", QUALITY_GOOD, "5", ts}}));
  auto z = Local(2024, 12, 10, 8, 6, 0);
  int64_t zs = SysClock::to_time_t(z);
  EXPECT_EQ(ClockRecords(z, false), (model::Records{{"system.TIME", QUALITY_GOOD, "2024-12-10 08:06:00", zs},
                                                    {"system.TIME_SECOND", QUALITY_GOOD, "0", zs},
                                                    {"system.TIME_MINUTE", QUALITY_GOOD, "6", zs}}));

  // The handler with an injected clock: the minute at start, then only at second 0.
  testsupport::TempDir d;
  // Atomic because the agent's clock timer reads it on a worker thread while the test writes it.
  std::atomic<int64_t> now{SysClock::to_time_t(Local(2024, 12, 10, 9, 7, 30))};
  Options o;
  // The pipe is kept in the temporary folder.
  o.pipe = d / "signal4g_pipe";
  o.now = [&] { return SysClock::from_time_t(now.load()); };
  systemAgent agent(o);
  std::stop_source ctx;
  // The count must be an int64_t for Start to accept it.
  ASSERT_FALSE(agent.Start(ctx.get_token(), std::any(int64_t{3})));
  // Start stored the minute at 09:07:30 through systemUpdateTicker(true).
  EXPECT_EQ(Cached("system.TIME_MINUTE"), "7");
  EXPECT_EQ(Cached("system.START_TIME"), "2024-12-10 09:07:30");
  // At 09:08:01 the second is not 0, so the minute stays "7" although the clock says 8.
  now = SysClock::to_time_t(Local(2024, 12, 10, 9, 8, 1));
  agent.systemUpdateTicker(false);
  EXPECT_EQ(Cached("system.TIME_MINUTE"), "7");
  EXPECT_EQ(Cached("system.TIME_SECOND"), "1");
  // Second 0 stores the new minute, "9".
  now = SysClock::to_time_t(Local(2024, 12, 10, 9, 9, 0));
  agent.systemUpdateTicker(false);
  EXPECT_EQ(Cached("system.TIME_MINUTE"), "9");
  EXPECT_EQ(Cached("system.TIME"), "2024-12-10 09:09:00");
  // Stopping the context runs the stop callback, ending timers and the pipe before the agent is
  // destroyed.
  ctx.request_stop();
}

// The running handler: batches from COVDataBus reach the check, a check that
// throws leaves a panic record and the next batch is checked.
TEST(SystemAgentTest, CheckerGoesOnAfterAThrowAndRealFiguresAreWellFormed) {
  testsupport::TempDir d;
  // The test reads the thrown message back from this file.
  utils::SetFatalLogPath(d / "fatal.log");
  Register("dsRun", {"a"});
  std::atomic<int> calls{0};
  Options o;
  o.pipe = d / "signal4g_pipe";
  // A short interval lets CPU_USAGE appear well within the 6 s deadline below.
  o.cpuEvery = std::chrono::milliseconds(500);
  o.check = [&](const model::Records& rs, int64_t now) {
    bool mine = std::any_of(rs.begin(), rs.end(), [](const auto& r) { return r.Id == "dsRun.a"; });
    // The first batch with dsRun.a throws before any check and bumps calls to 1. The second is
    // checked, publishes online and makes calls 2.
    if (mine && calls++ == 0) throw std::runtime_error("check broke");
    subDataHandler(rs, now);
  };
  // Tapped before Start, so the online event cannot be missed.
  testsupport::BusTap<model::GoDeviceStatus> events(eventbus::SubscribeDeviceStatus);
  systemAgent agent(o);
  std::stop_source ctx;
  ASSERT_FALSE(agent.Start(ctx.get_token(), std::any(int64_t{1})));
  leftcache::cache::InsertCache({{"dsRun.a", QUALITY_GOOD, "1", 1}});
  // A second value change in a separate insert gives a second batch after the one that throws.
  leftcache::cache::InsertCache({{"dsRun.a", QUALITY_GOOD, "2", 2}});
  auto e = events.Next(std::chrono::seconds(3));
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (model::GoDeviceStatus{"dsRun", true}));
  EXPECT_EQ(calls.load(), 2);
  std::string fatal;
  ASSERT_TRUE(utils::ReadAll(d / "fatal.log", fatal));
  EXPECT_NE(fatal.find("check broke"), std::string::npos) << fatal;

  // The real "/proc" and "/": every figure arrives well formed.
  const std::regex num2(R"(\d+\.\d\d)");
  const std::regex cpu(R"(\d+\.\d\d%)");
  const std::regex triple(R"(\["\d+\.\d\d","\d+\.\d\d","\d+\.\d\d%"\])");
  // ALL_NET is either null or a JSON array of quoted names.
  const std::regex nets(R"(null|\[("[^"]+",)*"[^"]+"\])");
  // Usage needs a baseline and one later sample, so the test polls until it appears or the
  // deadline passes.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);
  while (std::chrono::steady_clock::now() < deadline && Cached("system.CPU_USAGE") == "<none>")
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(std::regex_match(Cached("system.CPU_USAGE"), cpu)) << Cached("system.CPU_USAGE");
  EXPECT_TRUE(std::regex_match(Cached("system.MEMORY"), triple)) << Cached("system.MEMORY");
  EXPECT_TRUE(std::regex_match(Cached("system.STORAGE"), triple)) << Cached("system.STORAGE");
  EXPECT_TRUE(std::regex_match(Cached("system.ALL_NET"), nets)) << Cached("system.ALL_NET");
  // A clock tick came meanwhile.
  EXPECT_NE(Cached("system.TIME_SECOND"), "<none>");
  ctx.request_stop();
}

}  // namespace
}  // namespace left::handlers::system
