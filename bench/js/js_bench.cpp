// Script handler figures.
// (a) One run of a script of three tag reads and one write, with the sixteen
//     host functions: in a fresh interpreter (create, install, run: "start",
//     "cron" and "change" runs) and in a kept one (a timer's later runs).
// (b) A "change" script on a tag that changes 1000 times a second for 3 s,
//     through the running handler on COVDataBus: runs done against changes,
//     and whether runs pile up.
// Run with >/dev/null (the engine's and the handler's lines).
#include <chrono>
#include <cstdio>
#include <thread>

#include "eventbus/eventbus.h"
#include "left/handlers/js/hostapi.h"
#include "left/handlers/js/js.h"
#include "leftcache/leftcache.h"
#include "tests/support/bustap.h"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace js = left::handlers::js;

namespace {

const char* kScript =
    "var a = ReadFloat('b.a'); var b = ReadInt('b.b'); var s = ReadStatus('b.c');"
    "if (s) WriteFloat('b.out', a + b);";

double Micros(Clock::duration d, int n) { return std::chrono::duration<double, std::micro>(d).count() / n; }

}  // namespace

int main() {
  leftcache::cache::InsertCache({{"b.a", model::QUALITY_GOOD, "1.5", 0},
                                 {"b.b", model::QUALITY_GOOD, "2", 0},
                                 {"b.c", model::QUALITY_GOOD, "1", 0}});
  testsupport::BusTap<model::WriteItemsPtr> writes(eventbus::SubscribeWrite);
  char tmpl[] = "/tmp/jsbenchXXXXXX";
  std::string dir = mkdtemp(tmpl);
  auto [store, err] = js::cacheOpen(dir + "/cache.json");
  if (err) return 1;
  utils::jsengine::Options opt{.timeLimit = 3000ms, .limitSinceHostCall = true};

  const int fresh = 2000, kept = 20000;
  auto t0 = Clock::now();
  for (int i = 0; i < fresh; ++i) {
    utils::jsengine::Interpreter in(opt);
    js::InstallHostFunctions(in, js::HostEnv{store, {}});
    if (!in.Run(kScript).ok) return 2;
  }
  auto freshTime = Clock::now() - t0;
  utils::jsengine::Interpreter keep(opt);
  js::InstallHostFunctions(keep, js::HostEnv{store, {}});
  t0 = Clock::now();
  for (int i = 0; i < kept; ++i)
    if (!keep.Run(kScript).ok) return 3;
  auto keptTime = Clock::now() - t0;
  std::fprintf(stderr, "(a) fresh interpreter: %.1f us a run; kept interpreter: %.1f us a run\n",
               Micros(freshTime, fresh), Micros(keptTime, kept));
  writes.Drain(0ms);

  js::JSAgent agent(js::JSOptions{dir + "/cache.json"});
  std::vector<model::JavascriptSet> sets{{"c", "change", "b.tag", kScript}};
  if (agent.Start({}, std::any(sets))) return 4;
  const int changes = 3000;
  size_t maxRunning = 0;
  t0 = Clock::now();
  for (int i = 0; i < changes; ++i) {
    std::this_thread::sleep_until(t0 + std::chrono::microseconds(1000 * i));
    eventbus::PublishCOVRecords(model::MakeRecords({{"b.tag", model::QUALITY_GOOD, std::to_string(i), 0}}));
    if (i % 100 == 0) maxRunning = std::max(maxRunning, agent.RunningRuns());
  }
  size_t runs = 0;
  auto deadline = Clock::now() + 5s;
  while (runs < static_cast<size_t>(changes) && Clock::now() < deadline)
    if (writes.Next(200ms)) ++runs;
  auto took = Clock::now() - t0;
  std::fprintf(stderr,
               "(b) change script at 1000 changes/s: %zu/%d runs in %.2f s, at most %zu runs in flight\n", runs,
               changes, std::chrono::duration<double>(took).count(), maxRunning);
  return 0;
}
