// The read path end to end: N threads act as driver-library threads calling
// the read callback a driver gives its library, with batches of 100 records
// over 10k tags; the batches go through the read pipeline (optionally a
// processor-like stage) to the cache consumer, which publishes them on
// COVDataBus to a counting subscriber.
// Each value carries its send time, so the subscriber measures latency.
//
//   bench_readpath [threads=4] [batches per thread=20000] [stage=none|processor] [records/s, 0 = flat out]
//                  [posted|callback]
// "callback" calls the counting subscriber on a delivery task of its own;
// otherwise it is called from handlers posted to the loop.
//
// Flat out, the queues stay full and the latency is mostly time spent queued;
// with a rate the producers pace themselves, which shows the latency at that
// load.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "eventbus/eventbus.h"
#include "left/agent/collector.h"
#include "left/inputs/dllDynamicLoad/callback.h"
#include "left/inputs/inputs.h"
#include "utils/task.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBatch = 100;
constexpr int kTags = 10000;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Copies every batch as a scaling stage does (a new list per batch).
class CopyStage : public left::agent::IStage {
 public:
  void Dispatch(utils::sqldb::DB&) override {}
  bool Present() const override { return true; }
  model::RecordsPtr Read(const model::RecordsPtr& b) override {
    model::Records rs = *b;
    return model::MakeRecords(std::move(rs));
  }
  bool Write(model::GoWrite&) override { return true; }
};

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 4;
  const int per_thread = argc > 2 ? std::atoi(argv[2]) : 20000;
  const bool with_stage = argc > 3 && std::strcmp(argv[3], "processor") == 0;
  const double rate = argc > 4 ? std::atof(argv[4]) : 0;  // records/s over all threads
  const bool callback = argc > 5 && std::strcmp(argv[5], "callback") == 0;
  // Each thread sends one batch every `gap`.
  const auto gap = rate > 0 ? std::chrono::nanoseconds(static_cast<int64_t>(1e9 * kBatch * threads / rate))
                            : std::chrono::nanoseconds(0);

  std::stop_source ctx;
  left::agent::Wiring w;
  // The cache's part, on the read pipeline's task: every batch is published
  // on COVDataBus.
  w.toCache = [](const model::RecordsPtr& b) { eventbus::PublishCOVRecords(b); };
  std::shared_ptr<left::agent::IStage> stage;
  if (with_stage) stage = std::make_shared<CopyStage>();

  const long total_records = static_cast<long>(threads) * per_thread * kBatch;
  std::atomic<long> received{0};
  std::vector<int64_t> lat;  // per batch, ns
  lat.reserve(static_cast<size_t>(threads) * per_thread);
  auto count = [&](const model::RecordsPtr& b) {
    int64_t now = NowNs();
    lat.push_back(now - std::strtoll((*b)[0].Val.c_str(), nullptr, 10));
    received.fetch_add(static_cast<long>(b->size()));
  };
  eventbus::Subscription cov_sub =
      callback ? eventbus::SubscribeCOVRecords(count) : eventbus::SubscribeCOVRecords(count, eventbus::Posted{});
  // ends once everything arrived, or after 10 s without a batch
  std::jthread sub([&] {
    long last = -1;
    for (long now; (now = received.load()) < total_records && now != last;) {
      last = now;
      for (int i = 0; i < 1000 && received.load() < total_records; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });

  {
    left::agent::Collector c(std::move(w), stage, nullptr);
    c.writeResultPipeline(ctx.get_token());
    c.readPipeline(ctx.get_token());
    // The entry points a driver started by the collector's input unit gives
    // its library.
    auto entries = left::inputs::dllDynamicLoad::Callbacks::Make(&c.Out(), nullptr);
    if (!entries) return 1;
    const readCallbackFnc read = entries->Read();

    std::vector<std::string> ids;
    for (int i = 0; i < kTags; ++i) ids.push_back("dev" + std::to_string(i / 100) + ".t" + std::to_string(i % 100));
    auto t0 = Clock::now();
    {
      std::vector<std::jthread> producers;
      for (int t = 0; t < threads; ++t) {
        producers.emplace_back([&, t] {
          RecordFiled recs[kBatch];
          std::memset(recs, 0, sizeof recs);
          char val[32];
          auto due = Clock::now();
          for (int b = 0; b < per_thread; ++b) {
            if (gap.count() > 0) {
              due += gap;
              std::this_thread::sleep_until(due);
            }
            std::snprintf(val, sizeof val, "%lld", static_cast<long long>(NowNs()));
            for (int i = 0; i < kBatch; ++i) {
              const std::string& id = ids[(t * 7919 + b * kBatch + i) % kTags];
              std::memcpy(recs[i].id, id.c_str(), id.size() + 1);
              recs[i].status = 0xC0;
              recs[i].val = val;
              recs[i].timestamp = static_cast<uint32_t>(b);
            }
            read(kBatch, recs);
          }
        });
      }
    }
    sub.join();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::sort(lat.begin(), lat.end());
    auto pct = [&](double p) { return lat.empty() ? 0.0 : lat[static_cast<size_t>(p * (lat.size() - 1))] / 1e6; };
    std::printf("read path (%s, %s stage, %s): %d threads, %ld records in %.3f s: %.0f records/s, batch latency p50 %.3f ms, "
                "p99 %.3f ms, %ld records lost\n",
                callback ? "callback" : "posted", with_stage ? "processor" : "no", rate > 0 ? (std::to_string(static_cast<long>(rate)) + " records/s offered").c_str() : "flat out", threads, received.load(), secs, received.load() / secs, pct(0.5),
                pct(0.99), total_records - received.load());
    ctx.request_stop();
    entries->Off();
  }
  cov_sub.Cancel();
  return 0;
}
