// The gateway as a process under loads that block for long (scenario.h).
// Beside each load, the healthy components keep the rates of the run
// without it: the RealData topic its upload rate, the calculated tag its
// new values, the healthy notifier group its mails; the OPC XML-DA server
// keeps answering as fast, the first upload comes as early, the resident
// memory stays flat and the threads stay within the scenario's bound above
// the count at rest (the lanes that wait on a peer, plus a margin for the
// threads that compute).
//
// Three groups of scenarios, one test each; a group's gateways run at once,
// each on its own ports and topics of one broker, for 30 s, beside the base
// run, so that the base is measured under the same machine load as the
// others:
//   - loads of their own kind: slow scripts, one and eighty, and seventy
//     SQL storages whose server never accepts;
//   - dead kind-mates of a healthy component: HTTP uploaders beside the MQTT
//     topics, HTTP collect channels beside the calculation, SMS notifier
//     groups beside an e-mail group;
//   - scripts that compute: they load the processors, so they run apart from
//     the others, with a base of their own.
// The memory is compared between 10 s and the end, past the start-up's
// growth.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "tests/isolation/scenario.h"
#include "tests/support/mosquitto.h"
#include "tests/support/timescale.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kDuration = 30s;
constexpr double kFrom = 10;  // the rates and the memory are compared from here to the end
// How much the resident memory may grow over the last two thirds of a run.
constexpr double kRssGrowthMb = 4;

// Runs the scenarios at once; their results by name, the table printed.
std::map<std::string, isolation::Result> RunAtOnce(const std::vector<std::string>& names) {
  testsupport::Mosquitto broker;
  std::vector<std::future<isolation::Result>> runs;
  for (const std::string& name : names) {
    isolation::Options opt{.scenario = name,
                           .gateway = std::filesystem::path(GW_APP_DIR) / "gateway",
                           .driver = std::filesystem::path(FX_DIR) / "libfxrw.so",
                           .duration = kDuration,
                           .topic = "iso/" + name,
                           .clientId = "iso-" + name};
    runs.push_back(std::async(std::launch::async, [opt, &broker] { return isolation::Run(opt, broker); }));
  }
  std::map<std::string, isolation::Result> results;
  std::printf("%s\n", isolation::TableHeader(kDuration).c_str());
  for (auto& f : runs) {
    isolation::Result r = f.get();
    std::printf("%s\n", isolation::TableRow(r).c_str());
    results.emplace(r.scenario, std::move(r));
  }
  return results;
}

// What the base run gives to compare with.
struct Base {
  double rate = 0;  // RealData payloads per 10 s
  double calc = 0;  // distinct calculated values per 10 s
  double p90 = 0;   // GetStatus
  double first = 0;
  int rest = 0;  // threads at rest
};

Base CheckBase(const isolation::Result& base) {
  Base b;
  EXPECT_TRUE(base.error.empty()) << base.error;
  b.rate = base.RatePer10s(kFrom, base.duration);
  b.calc = base.CalcPer10s(kFrom, base.duration);
  // The driver reports every 20 ms: about 500 batches per 10 s; the tag is
  // calculated once a second.
  EXPECT_GE(b.rate, 250) << "the base run uploads too little to compare with:\n" << base.outputTail;
  EXPECT_GE(b.calc, 7) << "the base run calculates too little to compare with:\n" << base.outputTail;
  EXPECT_FALSE(base.soap.empty()) << "the OPC XML-DA server never listened:\n" << base.outputTail;
  b.p90 = isolation::Quantile(base.soap, 0.9);
  b.first = base.FirstPayload();
  b.rest = base.RestThreads();
  return b;
}

struct Checks {
  bool soapLatency = true;  // GetStatus p90 within 50 ms of the base
};

// The checks every scenario passes against the base run.
void CheckAgainstBase(const isolation::Result& r, const Base& base, Checks checks = {}) {
  SCOPED_TRACE(r.scenario);
  ASSERT_TRUE(r.error.empty()) << r.error;
  const isolation::Scenario* s = isolation::FindScenario(r.scenario);
  ASSERT_NE(s, nullptr);
  const double end = r.duration;
  EXPECT_FALSE(r.exited) << r.outputTail;
  EXPECT_GE(r.RatePer10s(kFrom, end), 0.9 * base.rate) << "RealData payloads per 10 s; base " << base.rate;
  // Once a second: one value fewer in the window is already a tenth.
  EXPECT_GE(r.CalcPer10s(kFrom, end), 0.8 * base.calc) << "distinct calculated values per 10 s; base " << base.calc;
  EXPECT_EQ(r.NoAnswers(), 0u) << "GetStatus without an answer in 5 s, of " << r.soap.size();
  if (checks.soapLatency) {
    // Within 50 ms of the base, which runs beside it on the same machine.
    // What the gateway does beside the server (the load's work, the
    // executor's looks at its threads) is several times slower in a
    // sanitizer build and waits the longer for a CPU on a loaded machine:
    // there kTimeScale times 50 ms was seen passed (472 ms against a base
    // of 20 ms, under ThreadSanitizer run beside the other sanitizer's
    // suite), so the margin is kTimeScale times 250 ms, a tenth of what a
    // server held up by a load's 10 s waits would show.
    const double p90 = isolation::Quantile(r.soap, 0.9);
    const double margin = testsupport::kTimeScale == 1 ? 0.050 : 0.250 * testsupport::kTimeScale;
    EXPECT_TRUE(p90 >= 0 && p90 <= base.p90 + margin) << "GetStatus p90 " << p90 << " s, base " << base.p90 << " s";
  }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // (a sanitizer's shadow memory and quarantine grow on their own)
  EXPECT_LE(r.RssMbAt(end) - r.RssMbAt(kFrom), kRssGrowthMb)
      << "RSS " << r.RssMbAt(kFrom) << " MB at " << kFrom << " s, " << r.RssMbAt(end) << " MB at the end";
#endif
  double peak_at = -1;
  for (const auto& sample : r.samples) {
    if (sample.threads == r.PeakThreads()) {
      peak_at = sample.t;
      break;
    }
  }
  EXPECT_LE(r.PeakThreads(), base.rest + s->ExtraThreadsBound())
      << "threads at rest (base) " << base.rest << ", " << s->waitingLanes << " lanes wait; the peak at " << peak_at
      << " s; at the end:\n"
      << r.threadNames;
  const double first = r.FirstPayload();
  EXPECT_TRUE(first >= 0 && first <= base.first + 2)
      << "first RealData payload at " << first << " s, base " << base.first << " s";
}

TEST(IsolationScenarios, BlockingLoadsHoldUpNeitherUploadsNorServer) {
  auto results = RunAtOnce({"base", "script1", "script80", "storages70"});
  const Base base = CheckBase(results.at("base"));
  if (HasFailure()) return;
  for (const auto& [name, r] : results) CheckAgainstBase(r, base);
}

// A component whose peer never answers waits without holding its kind's
// share: the healthy members of the same kind keep their rates.
TEST(IsolationScenarios, DeadKindMatesHoldUpNoHealthyMember) {
  auto results = RunAtOnce({"base", "http12", "collect12", "notify1", "notify5"});
  const Base base = CheckBase(results.at("base"));
  if (HasFailure()) return;
  for (const auto& [name, r] : results) CheckAgainstBase(r, base);

  // The healthy notifier group: an alarm every 500 ms or so, each one mail.
  const isolation::Result& alone = results.at("notify1");
  const isolation::Result& beside = results.at("notify5");
  const double healthy = alone.AlarmsPer10s(kFrom, alone.duration);
  ASSERT_GE(healthy, 8) << "the healthy group alone sends too little to compare with:\n" << alone.outputTail;
  EXPECT_GE(beside.AlarmsPer10s(kFrom, beside.duration), 0.9 * healthy)
      << "the healthy group's mails per 10 s beside four dead groups; alone " << healthy << "\n"
      << beside.outputTail;
}

// Scripts that compute hold at most their kind's share of threads, and the
// uploads go on beside them. They load the processors: the base runs beside
// them, under the same load, and the server's latency is not compared.
TEST(IsolationScenarios, BusyScriptsKeepToTheirShare) {
  auto results = RunAtOnce({"base", "cpu80"});
  const Base base = CheckBase(results.at("base"));
  if (HasFailure()) return;
  CheckAgainstBase(results.at("cpu80"), base, {.soapLatency = false});
}

}  // namespace
