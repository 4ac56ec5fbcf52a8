// InsertCache throughput: batches of 100 records over 10k tags, half of each
// batch changed, with one COVDataBus and one CollectDataBus subscriber
// counting on their own delivery tasks.
#include <benchmark/benchmark.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "eventbus/eventbus.h"
#include "leftcache/cache/cache.h"
#include "leftcache/structure/structure.h"

namespace {

constexpr int kTags = 10000;
constexpr int kBatch = 100;

long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

struct Drain {
  std::atomic<uint64_t> cov_records{0}, collect_records{0};
  eventbus::Subscription cov =
      eventbus::SubscribeCOVRecords([this](const model::RecordsPtr& r) { cov_records += r->size(); });
  eventbus::Subscription collect =
      eventbus::SubscribeCollectRecords([this](const model::RecordsPtr& r) { collect_records += r->size(); });
};

void BM_InsertCache(benchmark::State& state) {
  Drain drain;
  auto& cache = leftcache::cache::Instance();
  // 100 batches cover the 10k tags; each record's value flips between two
  // texts on every round for even positions (changed) and stays for odd
  // positions (unchanged). Values are Good decimals, so precision applies.
  std::vector<model::Records> rounds[2];
  for (int r = 0; r < 2; ++r) {
    for (int b = 0; b < kTags / kBatch; ++b) {
      model::Records batch;
      batch.reserve(kBatch);
      for (int i = 0; i < kBatch; ++i) {
        int tag = b * kBatch + i;
        bool changing = i % 2 == 0;
        std::string val = std::to_string(tag) + (changing && r == 1 ? ".5" : ".25");
        batch.push_back(model::GoRecord{"dev" + std::to_string(tag / 100) + ".tag" + std::to_string(tag),
                                        model::QUALITY_GOOD, val, 0});
      }
      rounds[r].push_back(std::move(batch));
    }
  }
  for (auto& b : rounds[0]) cache.InsertCache(b);  // warm: every tag cached

  size_t n = 0;
  int64_t ts = 1;
  for (auto _ : state) {
    const auto& round = rounds[(n / rounds[0].size() + 1) % 2];
    model::Records batch = round[n % round.size()];
    for (auto& r : batch) r.Timestamp = ts;
    ++ts;
    cache.InsertCache(std::move(batch));
    ++n;
  }
  state.SetItemsProcessed(static_cast<int64_t>(n) * kBatch);
  state.counters["rss_KiB"] = static_cast<double>(RssKiB());  // with the subscribers' backlog
  // Give the subscribers a moment to catch up before counting what they saw.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  state.counters["collect_recv"] = static_cast<double>(drain.collect_records.load());
  state.counters["cov_recv"] = static_cast<double>(drain.cov_records.load());
  state.counters["rss_drained_KiB"] = static_cast<double>(RssKiB());
}
BENCHMARK(BM_InsertCache)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

// The cache alone, publishes discarded: the cost of the store itself.
void BM_InsertCacheNoBus(benchmark::State& state) {
  leftcache::structure::StructureManager registry;
  leftcache::cache::CacheManager cache(registry, leftcache::cache::Publisher{});
  std::vector<model::Records> rounds[2];
  for (int r = 0; r < 2; ++r) {
    for (int b = 0; b < kTags / kBatch; ++b) {
      model::Records batch;
      for (int i = 0; i < kBatch; ++i) {
        int tag = b * kBatch + i;
        std::string val = std::to_string(tag) + (i % 2 == 0 && r == 1 ? ".5" : ".25");
        batch.push_back(model::GoRecord{"dev.tag" + std::to_string(tag), model::QUALITY_GOOD, val, 0});
      }
      rounds[r].push_back(std::move(batch));
    }
  }
  for (auto& b : rounds[0]) cache.InsertCache(b);
  size_t n = 0;
  for (auto _ : state) {
    const auto& round = rounds[(n / rounds[0].size() + 1) % 2];
    cache.InsertCache(round[n % round.size()]);
    ++n;
  }
  state.SetItemsProcessed(static_cast<int64_t>(n) * kBatch);
}
BENCHMARK(BM_InsertCacheNoBus)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
