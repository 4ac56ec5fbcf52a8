// Alarm engine figures.
// (a) Evaluation: 10k definitions on 10k tags (quality, two- and four-limit
//     mixed), batches of 100 changed records that raise nothing; records/s
//     evaluated on the engine (DataHandler alone, one thread).
// (b) Alarm storm: one COV batch raises 1000 definitions with delay 0 through
//     the running engine (real buses, history file on this machine's disk in
//     the working directory). Measured from the first alarm of the releasing
//     tick until the recovery caused by the next COV batch reaches a
//     subscriber: an upper bound of the time until the engine takes that
//     batch. Also how long the store takes to write the 1000 rows.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "eventbus/eventbus.h"
#include "left/handlers/alarm/alarm.h"

namespace eng = left::handlers::alarm;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

std::vector<model::GoAlarmSet> Definitions(int n, int64_t delay) {
  std::vector<model::GoAlarmSet> sets;
  for (int i = 0; i < n; ++i) {
    model::GoAlarmSet s{"def" + std::to_string(i), "", true, 0, delay, "tag" + std::to_string(i), 10, 90, 0, 0};
    if (i % 3 == 0) s.IsRange = false;
    if (i % 3 == 2) s.LowLow = 5, s.HighHigh = 95;
    sets.push_back(s);
  }
  return sets;
}

void Evaluation() {
  constexpr int kDefs = 10000, kBatch = 100, kRounds = 20000;
  eng::AlarmEngine engine([](const model::AlarmHistory&) { std::abort(); });
  engine.SetDefinitions(Definitions(kDefs, 0));
  std::vector<model::Records> batches;
  for (int b = 0; b < kDefs / kBatch; ++b) {
    model::Records r;
    for (int i = 0; i < kBatch; ++i)
      r.push_back({"tag" + std::to_string(b * kBatch + i), model::QUALITY_GOOD, std::to_string(20 + (i % 60)) + ".5",
                   1700000000});
    batches.push_back(std::move(r));
  }
  auto t0 = Clock::now();
  for (int round = 0; round < kRounds; ++round) engine.DataHandler(batches[round % batches.size()], Clock::now());
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("(a) evaluation: %.2f M records/s (%d batches of %d, %d definitions)\n",
              kRounds * double(kBatch) / secs / 1e6, kRounds, kBatch, kDefs);
}

void Storm() {
  const std::string dir = "alarm_bench_storm";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto sets = Definitions(1000, 0);
  for (auto& s : sets) s.IsRange = true, s.LowLow = 0, s.HighHigh = 0;  // two limits
  sets.push_back({"probe", "", true, 0, 0, "probe", 10, 90, 0, 0});

  std::atomic<long> triggers{0};
  std::atomic<int64_t> firstNs{0}, recoverNs{0};
  auto alarms = eventbus::SubscribeAlarm([&](const model::AlarmHistory& a) {
    auto now = Clock::now().time_since_epoch().count();
    if (a.EventName == "probe") {
      if (a.AlarmType == eng::kAlarmRecover) recoverNs = now;
      return;
    }
    if (triggers.fetch_add(1) == 0) firstNs = now;
  });

  std::stop_source ctx;
  {
    eng::AlarmAgent agent(dir + "/alarm.db");
    if (agent.Start(ctx.get_token(), std::any(sets))) std::abort();
    // the probe alarm goes active first
    eventbus::PublishCOVRecords(model::MakeRecords({{"probe", model::QUALITY_GOOD, "95", 1}}));
    std::this_thread::sleep_for(500ms);
    model::Records raise;
    for (int i = 0; i < 1000; ++i) raise.push_back({"tag" + std::to_string(i), model::QUALITY_GOOD, "99", 1});
    const int64_t before = triggers.load();
    eventbus::PublishCOVRecords(model::MakeRecords(std::move(raise)));
    while (triggers.load() == before) std::this_thread::yield();
    // the next COV batch, as soon as the releasing tick has begun
    eventbus::PublishCOVRecords(model::MakeRecords({{"probe", model::QUALITY_GOOD, "50", 2}}));
    auto deadline = Clock::now() + 10s;
    while (recoverNs.load() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(100us);
    const double ms = (recoverNs.load() - firstNs.load()) / 1e6;
    std::printf("(b) storm: %ld alarms; releasing tick to the next COV batch taken: <= %.1f ms\n", triggers.load(), ms);
    ctx.request_stop();
  }
  // The store's own figure: 1000 rows appended and written, on disk.
  {
    eng::alarmStoreManager store(dir + "/store.db");
    std::stop_source c2;
    store.Start(c2.get_token());
    auto t0 = Clock::now();
    for (int i = 0; i < 1000; ++i)
      store.AlarmStore({"def" + std::to_string(i), "AlarmTrigger", "tag", "Good", "99", "", "2023-11-15 06:13:20", 1});
    auto queued = Clock::now();
    store.Flush();
    auto written = Clock::now();
    std::printf("(b) store: 1000 rows queued in %.2f ms, written in %.1f ms\n",
                std::chrono::duration<double, std::milli>(queued - t0).count(),
                std::chrono::duration<double, std::milli>(written - t0).count());
    store.Stop();
  }
  alarms.Cancel();
  std::filesystem::remove_all(dir);
}

}  // namespace

int main() {
  Evaluation();
  Storm();
}
