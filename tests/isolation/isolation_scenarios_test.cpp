// The gateway as a process under loads that block for long (scenario.h):
// slow "change" scripts on busy tags, one and eighty, and seventy SQL
// storages whose server never accepts. Beside each load, the RealData topic
// keeps the upload rate of the run without it, the OPC XML-DA server keeps
// answering as fast, the first upload comes as early, the resident memory
// stays flat and the threads stay within a fixed bound above the count at
// rest.
//
// The four scenarios run at once, each its own gateway on its own ports and
// topic of one broker, for 30 s: the loads block (sleeping scripts, connects
// that wait) and cost next to no processor time, so they do not slow one
// another on two cores, and the base run is measured under the same machine
// load as the others. The memory is compared between 10 s and the end, past
// the start-up's growth.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "tests/isolation/scenario.h"
#include "tests/support/mosquitto.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kDuration = 30s;
constexpr double kFrom = 10;  // the rates and the memory are compared from here to the end
// How much the resident memory may grow over the last two thirds of a run.
constexpr double kRssGrowthMb = 4;

TEST(IsolationScenarios, BlockingLoadsHoldUpNeitherUploadsNorServer) {
  testsupport::Mosquitto broker;
  std::vector<std::future<isolation::Result>> runs;
  for (const std::string& name : isolation::ScenarioNames()) {
    isolation::Options opt{.scenario = name,
                           .gateway = std::filesystem::path(GW_APP_DIR) / "gateway",
                           .driver = std::filesystem::path(FX_DIR) / "libfxrw.so",
                           .duration = kDuration,
                           .topic = "iso/" + name,
                           .clientId = "iso-" + name};
    runs.push_back(std::async(std::launch::async, [opt, &broker] { return isolation::Run(opt, broker); }));
  }
  std::vector<isolation::Result> results;
  for (auto& f : runs) results.push_back(f.get());

  std::printf("%s\n", isolation::TableHeader(kDuration).c_str());
  for (const auto& r : results) std::printf("%s\n", isolation::TableRow(r).c_str());
  const isolation::Result& base = results[0];
  ASSERT_TRUE(base.error.empty()) << base.error;
  const double end = base.duration;
  const double base_rate = base.RatePer10s(kFrom, end);
  // The driver reports every 20 ms: about 500 batches per 10 s.
  ASSERT_GE(base_rate, 250) << "the base run uploads too little to compare with:\n" << base.outputTail;
  ASSERT_FALSE(base.soap.empty()) << "the OPC XML-DA server never listened:\n" << base.outputTail;
  const double base_p90 = isolation::Quantile(base.soap, 0.9);
  const int rest = base.RestThreads();

  for (const auto& r : results) {
    SCOPED_TRACE(r.scenario);
    ASSERT_TRUE(r.error.empty()) << r.error;
    EXPECT_FALSE(r.exited) << r.outputTail;
    EXPECT_GE(r.RatePer10s(kFrom, end), 0.9 * base_rate) << "RealData payloads per 10 s; base " << base_rate;
    EXPECT_EQ(r.NoAnswers(), 0u) << "GetStatus without an answer in 5 s, of " << r.soap.size();
    const double p90 = isolation::Quantile(r.soap, 0.9);
    EXPECT_TRUE(p90 >= 0 && p90 <= base_p90 + 0.050) << "GetStatus p90 " << p90 << " s, base " << base_p90 << " s";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // (a sanitizer's shadow memory and quarantine grow on their own)
    EXPECT_LE(r.RssMbAt(end) - r.RssMbAt(kFrom), kRssGrowthMb)
        << "RSS " << r.RssMbAt(kFrom) << " MB at " << kFrom << " s, " << r.RssMbAt(end) << " MB at the end";
#endif
    EXPECT_LE(r.PeakThreads(), rest + isolation::kExtraThreadsBound)
        << "threads at rest (base) " << rest << "; at the end:\n"
        << r.threadNames;
    const double first = r.FirstPayload();
    EXPECT_TRUE(first >= 0 && first <= base.FirstPayload() + 2)
        << "first RealData payload at " << first << " s, base " << base.FirstPayload() << " s";
  }
}

}  // namespace
