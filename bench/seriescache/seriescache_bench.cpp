// Record store throughput with 400-byte payloads (JSON text like the MQTT
// history payloads): pushes, pops, and a push-then-pop stream, with the
// default flush (every 200 ms), and with a flush inside every push.
//
// Run on the disk the store lives on: the store folder is made under
// $SERIESCACHE_BENCH_DIR (default: /tmp).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "seriescache/diag.h"
#include "seriescache/seriescache.h"

namespace {

constexpr int kRecords = 60000;

std::string Payload(int i) {
  char buf[512];
  int n =
      std::snprintf(buf, sizeof buf,
                    "{\"ts\":%d,\"device\":\"plant-%03d\",\"values\":[{\"id\":\"ai_%04d\",\"v\":\"%d.%02d\",\"q\":0},"
                    "{\"id\":\"ai_%04d\",\"v\":\"%d.%02d\",\"q\":0},{\"id\":\"di_%04d\",\"v\":\"%d\",\"q\":0},"
                    "{\"id\":\"ct_%04d\",\"v\":\"%d\",\"q\":0}]}",
                    1700000000 + i, i % 7, i % 97, (i * 37) % 1000, i % 100, (i + 1) % 97, (i * 53) % 1000,
                    (i * 7) % 100, i % 13, i % 2, i % 11, i * 3);
  std::string s(buf, static_cast<size_t>(n));
  while (s.size() < 400) s += ' ';  // padding keeps every record at 400 bytes
  s.resize(400);
  return s;
}

class Dir {
 public:
  Dir() {
    const char* base = std::getenv("SERIESCACHE_BENCH_DIR");
    std::string t = std::string(base ? base : "/tmp") + "/scbenchXXXXXX";
    if (!::mkdtemp(t.data())) std::abort();
    path_ = t;
  }
  ~Dir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::shared_ptr<seriescache::ISeriesCache> Open(const Dir& d, uint32_t sync_ms) {
  seriescache::Options opt;
  opt.sync_interval_ms = sync_ms;
  std::shared_ptr<seriescache::ISeriesCache> c;
  if (seriescache::New(d.path(), "bench", 1000, 1u << 31, c, opt)) std::abort();
  return c;
}

void BM_Push(benchmark::State& state) {
  Dir d;
  auto c = Open(d, static_cast<uint32_t>(state.range(0)));
  std::vector<std::string> recs;
  for (int i = 0; i < 1000; ++i) recs.push_back(Payload(i));
  int i = 0;
  for (auto _ : state) {
    if (c->PushBackRecord(recs[i++ % 1000])) state.SkipWithError("push failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * 400);
}

void BM_Pop(benchmark::State& state) {
  Dir d;
  auto c = Open(d, static_cast<uint32_t>(state.range(0)));
  for (int i = 0; i < kRecords; ++i) c->PushBackRecord(Payload(i));
  c->Close();
  std::string rec;
  for (auto _ : state) {
    if (c->PopFrontRecord(rec)) state.SkipWithError("pop failed");
  }
  state.SetItemsProcessed(state.iterations());
}

// A link that is up again: each pushed record is popped right away.
void BM_PushPop(benchmark::State& state) {
  Dir d;
  auto c = Open(d, static_cast<uint32_t>(state.range(0)));
  std::string rec;
  int i = 0;
  for (auto _ : state) {
    c->PushBackRecord(Payload(i++));
    if (c->PopFrontRecord(rec)) state.SkipWithError("pop failed");
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_Push)->Arg(200)->Iterations(kRecords)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Pop)->Arg(200)->Iterations(kRecords)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PushPop)->Arg(200)->Iterations(20000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Push)->Arg(0)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  seriescache::diag::SetSink([](bool, const std::string&) {});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
