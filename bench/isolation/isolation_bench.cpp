// The gateway under loads that block for long, measured from outside
// (tests/isolation/scenario.h): one table row per scenario.
//
//   isolation_bench [--driver PATH] [--parallel] [--memory] [GATEWAY...] [SCENARIO] [SECONDS]
//     GATEWAY      a gateway program, with lib/platform.so beside it (the
//                  one of this build tree by default); several run one after
//                  the other, e.g. the builds before and after a change
//     SCENARIO     one of scenario.h's scenarios (base, script1, script80,
//                  storages70, http12, collect12, notify1, notify5, cpu80),
//                  several joined by commas (base,http12), or all (all)
//     SECONDS      each run's length (60); the rates are counted in the 10 s
//                  before a third of it and before its end, the memory read
//                  there too
//     --driver P   the fixture driver library (libfxrw.so of this build)
//     --parallel   a build's scenarios run at once (as the process test
//                  does), not one after the other
//     --memory     for runs of hours: a line of the gateway's anonymous
//                  memory each minute while it runs, and after the table
//                  the anonymous memory at 10, 30, 60 and 120 minutes and the
//                  highest in each hour
//
// Columns: RealData payloads at the broker per 10 s; the distinct values of
// the calculated tag at the broker per 10 s; the healthy notifier group's
// mails at its SMTP server per 10 s (scenarios with that group; compare
// notify5 with notify1); OPC XML-DA GetStatus
// p50 / p90 (one request every 200 ms, 5 s time-out; a request without an
// answer counts as slowest) and the requests without an answer; the
// process's threads at rest (the fewest from 2 s on) and at the peak; the
// resident memory; the time from the process's start to the first RealData
// payload.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/isolation/scenario.h"
#include "tests/support/mosquitto.h"
#include "tests/support/process.h"
#include "tests/support/stopsignal.h"

namespace {

// The runs and their table; 1 when a scenario could not be run.
int Bench(const std::vector<std::filesystem::path>& gateways, const std::filesystem::path& driver,
          const std::vector<std::string>& names, long seconds, bool parallel, bool memory);

int Usage() {
  std::string names;
  for (const auto& n : isolation::ScenarioNames()) names += n + "|";
  std::fprintf(stderr,
               "usage: isolation_bench [--driver PATH] [--parallel] [--memory] [GATEWAY...] [%sall] [SECONDS]\n",
               names.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::filesystem::path> gateways;
  std::filesystem::path driver = FX_LIBRARY;
  std::string scenario = "all";
  long seconds = 60;
  bool parallel = false;
  bool memory = false;
  const auto known = isolation::ScenarioNames();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--driver" && i + 1 < argc) {
      driver = argv[++i];
    } else if (a == "--parallel") {
      parallel = true;
    } else if (a == "--memory") {
      memory = true;
    } else if (a.empty() || a[0] == '-') {
      return Usage();
    } else if (a == "all" || std::find(known.begin(), known.end(), a.substr(0, a.find(','))) != known.end()) {
      scenario = a;
    } else if (a.find_first_not_of("0123456789") == std::string::npos) {
      seconds = std::atol(a.c_str());
    } else {
      gateways.emplace_back(a);
    }
  }
  if (gateways.empty()) gateways.emplace_back(std::filesystem::path(GW_APP_DIR) / "gateway");
  std::vector<std::string> names = known;
  if (scenario != "all") {
    names.clear();
    for (size_t at = 0; at <= scenario.size();) {
      const size_t comma = std::min(scenario.find(',', at), scenario.size());
      names.push_back(scenario.substr(at, comma - at));
      at = comma + 1;
    }
    for (const auto& n : names)
      if (std::find(known.begin(), known.end(), n) == known.end()) return Usage();
  }
  if (seconds < 15) {
    std::fprintf(stderr, "a run takes 15 s at least\n");
    return 2;
  }
  for (const auto& g : gateways) {
    if (!std::filesystem::exists(g) || !std::filesystem::exists(g.parent_path() / "lib" / "platform.so")) {
      std::fprintf(stderr, "%s: no such program with lib/platform.so beside it\n", g.c_str());
      return 2;
    }
  }

  // A signal ends the runs early; they stop what they started.
  testsupport::CatchStopSignals();
  const int status = Bench(gateways, driver, names, seconds, parallel, memory);
  return testsupport::EndByStopSignal(status);
}

namespace {

int Bench(const std::vector<std::filesystem::path>& gateways, const std::filesystem::path& driver,
          const std::vector<std::string>& names, long seconds, bool parallel, bool memory) {
  testsupport::Mosquitto broker;
  std::printf("%u processors, load average %s", std::thread::hardware_concurrency(),
              testsupport::ReadFile("/proc/loadavg").c_str());
  for (const auto& n : names) {
    const isolation::Scenario* s = isolation::FindScenario(n);
    std::printf("  %-10s %s; threads bound: rest + %d\n", n.c_str(), s->load.c_str(), s->ExtraThreadsBound());
  }
  int runs = 0;
  bool failed = false;
  for (const auto& g : gateways) {
    if (testsupport::stop_signal) break;
    std::printf("\ngateway %s, %ld s per run%s\n%s\n", g.c_str(), seconds, parallel ? ", scenarios at once" : "",
                isolation::TableHeader(std::chrono::seconds(seconds)).c_str());
    std::fflush(stdout);
    auto options = [&](const std::string& name) {
      const std::string id = std::to_string(runs++);
      return isolation::Options{.scenario = name,
                                .gateway = g,
                                .driver = driver,
                                .duration = std::chrono::seconds(seconds),
                                .topic = "isobench/" + id + "/" + name,
                                .clientId = "isobench-" + id,
                                .trace = memory ? std::chrono::seconds(60) : std::chrono::seconds(0),
                                .stop = &testsupport::stop_signal};
    };
    std::vector<isolation::Result> results;
    if (parallel) {
      std::vector<std::future<isolation::Result>> fs;
      for (const auto& n : names)
        fs.push_back(std::async(std::launch::async, [o = options(n), &broker] { return isolation::Run(o, broker); }));
      for (auto& f : fs) results.push_back(f.get());
      for (const auto& r : results) std::printf("%s\n", isolation::TableRow(r).c_str());
    } else {
      for (const auto& n : names) {
        if (testsupport::stop_signal) break;
        results.push_back(isolation::Run(options(n), broker));
        std::printf("%s\n", isolation::TableRow(results.back()).c_str());
        std::fflush(stdout);
      }
    }
    if (memory) {
      std::printf("\n%s\n", isolation::MemoryHeader(std::chrono::seconds(seconds)).c_str());
      for (const auto& r : results) std::printf("%s\n", isolation::MemoryRow(r).c_str());
    }
    for (const auto& r : results) failed = failed || !r.error.empty();
  }
  return failed ? 1 : 0;
}

}  // namespace
