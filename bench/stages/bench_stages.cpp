// Cost of the processor (scaling) and aggregator stages. Batches of 100
// records drawn from 10k tags, every tag with a scaling rule and every tenth
// tag feeding a "sum" and an "avg" aggregate. Reports records/s.
#include <benchmark/benchmark.h>

#include <any>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "left/aggregator/aggregatorUnit/aggregatorUnit.h"
#include "left/inputs/inputs.h"
#include "left/processors/processorUnit/processorUnit.h"
#include "left/processors/rateProcessor/rate_filter.h"
#include "tests/support/fakeleftcache.h"

namespace {

constexpr int kTags = 10000;
constexpr int kBatch = 100;

std::string Tag(int i) { return "dev" + std::to_string(i / 100) + ".tag" + std::to_string(i); }

std::vector<model::RateModel> Rules() {
  std::vector<model::RateModel> rules;
  for (int i = 0; i < kTags; ++i) rules.push_back({Tag(i), 0.1f, -40.0f});
  return rules;
}

// 100 batches that together cover all tags once, with varied raw values.
std::vector<model::Records> Batches() {
  std::vector<model::Records> out;
  for (int b = 0; b < kTags / kBatch; ++b) {
    model::Records rs;
    for (int j = 0; j < kBatch; ++j) {
      int i = b * kBatch + j;
      rs.push_back({Tag(i), model::QUALITY_GOOD, std::to_string(600 + i % 500) + "." + std::to_string(i % 10), 1});
    }
    out.push_back(std::move(rs));
  }
  return out;
}

void BM_ScaleRead(benchmark::State& state) {
  left::processors::rateProcessor::RateFilter f;
  std::string err;
  f.SetTask(std::any(Rules()), &err);
  auto batches = Batches();
  size_t n = 0;
  for (auto _ : state) {
    model::Records rs = batches[n++ % batches.size()];
    f.ApplyRead(rs);
    benchmark::DoNotOptimize(rs.data());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ScaleRead);

void BM_ScaleWrite(benchmark::State& state) {
  left::processors::rateProcessor::RateFilter f;
  std::string err;
  f.SetTask(std::any(Rules()), &err);
  model::GoWrite w{"modbus", {}};
  for (int i = 0; i < kBatch; ++i) w.WriteItems.push_back({Tag(i * 7), std::to_string(20 + i) + ".25"});
  for (auto _ : state) {
    model::GoWrite c = w;
    f.ApplyWrite(c);
    benchmark::DoNotOptimize(c.WriteItems.data());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ScaleWrite);

left::leftdb::aggregatorSets::AggregatorConfig Aggregates() {
  left::leftdb::aggregatorSets::AggregatorConfig conf;
  for (int i = 0; i < kTags; i += 10) {
    conf["sum"].push_back({"sum." + Tag(i), Tag(i), "sum"});
    conf["avg"].push_back({"avg." + Tag(i), Tag(i), "avg"});
  }
  return conf;
}

// Aggregates that already have a value, as after the first minutes of a run.
void Seed(testsupport::FakeCache& cache) {
  for (const auto& [rule, rows] : Aggregates())
    for (const auto& r : rows) cache.InsertCache({{r.Id, model::QUALITY_GOOD, "0", 1}});
}

// Both stages on the calling thread: copy-in, scale, aggregate.
void BM_ReadPathBothStagesInline(benchmark::State& state) {
  testsupport::FakeCache cache;
  Seed(cache);
  left::processors::processorUnit::ProcessorUnit proc;
  proc.SetTask("filter_Rate", std::any(Rules()));
  left::aggregator::aggregatorUnit::AggregatorUnit agg(cache, [](const model::GoWriteResult&) {});
  agg.SetTask(Aggregates());
  std::vector<model::RecordsPtr> batches;
  for (auto& b : Batches()) batches.push_back(model::MakeRecords(std::move(b)));
  size_t n = 0;
  for (auto _ : state) {
    auto out = agg.ReadStep(proc.ReadStep(batches[n++ % batches.size()]));
    benchmark::DoNotOptimize(out.get());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ReadPathBothStagesInline);

// The read path as the gateway runs it: a producer hands batches over and
// the read pipeline's task carries each through both stages.
void BM_ReadPathBothStagesHandOver(benchmark::State& state) {
  testsupport::FakeCache cache;
  Seed(cache);
  left::processors::processorUnit::ProcessorUnit proc;
  proc.SetTask("filter_Rate", std::any(Rules()));
  left::aggregator::aggregatorUnit::AggregatorUnit agg(cache, [](const model::GoWriteResult&) {});
  agg.SetTask(Aggregates());
  left::inputs::HandOver out(10);
  std::atomic<long> carried{0};
  out.SetReader([&](const model::RecordsPtr& b) {
    auto done = agg.ReadStep(proc.ReadStep(b));
    benchmark::DoNotOptimize(done.get());
    carried.fetch_add(1, std::memory_order_release);
  });
  std::jthread run([&](std::stop_token st) { out.Run(st); });
  std::vector<model::RecordsPtr> batches;
  for (auto& b : Batches()) batches.push_back(model::MakeRecords(std::move(b)));
  const int per_iter = 1000;
  for (auto _ : state) {
    const long target = carried.load() + per_iter;
    for (int i = 0; i < per_iter; ++i) out.Read(batches[i % batches.size()]);
    while (carried.load(std::memory_order_acquire) < target) std::this_thread::yield();
  }
  out.Close();
  state.SetItemsProcessed(state.iterations() * per_iter * kBatch);
}
BENCHMARK(BM_ReadPathBothStagesHandOver)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
