// Hold watcher and synchronizer on a flood of changes: batches of 100 changed
// records over 10k tags, 1k of them held by the scheduler (the changes keep
// the held value, so the comparison runs and nothing is written back) and 1k
// of them sources of the synchronizer (one write request a batch).
// (a) The per-batch work alone, one thread: records/s.
// The set text and the job lines go to standard output: run with >/dev/null.
// (b) Both handlers running and subscribed to COVDataBus; one publisher
//     sends the batches: records/s the bus passes (a hand-over to each
//     subscriber, so the slower handler sets the pace).
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "eventbus/eventbus.h"
#include "left/handlers/scheduler/scheduler.h"
#include "left/handlers/synchronizer/synchronizer.h"
#include "tests/support/bustap.h"

using Clock = std::chrono::steady_clock;
namespace sch = left::handlers::scheduler;
namespace syn = left::handlers::synchronizer;

namespace {

constexpr int kTags = 10000, kHeld = 1000, kPairs = 1000, kBatch = 100;

std::vector<model::RecordsPtr> Batches() {
  std::vector<model::RecordsPtr> out;
  for (int b = 0; b < kTags / kBatch; ++b) {
    model::Records r;
    for (int i = 0; i < kBatch; ++i) {
      int tag = (i * (kTags / kBatch) + b) % kTags;  // every batch holds held tags and sources
      r.push_back({"tag" + std::to_string(tag), model::QUALITY_GOOD, "1", 0});
    }
    out.push_back(model::MakeRecords(std::move(r)));
  }
  return out;
}

double Rate(size_t records, Clock::duration d) {
  return records / std::chrono::duration<double>(d).count();
}

}  // namespace

int main() {
  setenv("TZ", "UTC", 1);
  tzset();
  auto batches = Batches();
  // The scheduler holds tag0..tag999 at "1": a start job with hold at 08:00.
  std::string set = "[";
  for (int i = 0; i < kHeld; ++i) set += std::string(i ? "," : "") + R"({"id":"tag)" + std::to_string(i * 10) + R"(","val":"1"})";
  set += "]";
  const int64_t monday0759 = 1799049540;  // 2027-01-04 07:59:00 UTC
  auto clock = std::make_shared<utils::cron::FakeClock>(monday0759);
  sch::SchedulerAgent hold(clock);
  std::stop_source ctx;
  std::vector<model::SchedulerSet> sets{{"bench", "08:00:00", "18:00:00", "1", set, 1}};
  if (hold.Start(ctx.get_token(), std::any(sets))) return 1;
  clock->Set(monday0759 + 60);
  if (!hold.WaitHandled(clock->Now())) std::fprintf(stderr, "the start job did not run\n");
  std::fprintf(stderr, "held tags: %zu\n", hold.Held());

  syn::SyncMap pairs;
  std::vector<model::SyncSet> syncSets;
  for (int i = 0; i < kPairs; ++i) {
    pairs["tag" + std::to_string(i * 10 + 5)].push_back("dst" + std::to_string(i));
    syncSets.push_back({"tag" + std::to_string(i * 10 + 5), "dst" + std::to_string(i)});
  }

  const int rounds = 200;
  const size_t records = static_cast<size_t>(rounds) * batches.size() * kBatch;
  auto t0 = Clock::now();
  for (int r = 0; r < rounds; ++r)
    for (const auto& b : batches) hold.checkHolds(*b);
  auto holdTime = Clock::now() - t0;
  size_t items = 0;
  t0 = Clock::now();
  for (int r = 0; r < rounds; ++r)
    for (const auto& b : batches) items += syn::syncItems(pairs, *b).size();
  auto syncTime = Clock::now() - t0;
  std::fprintf(stderr, "(a) hold check: %.2f M records/s; synchronizer items: %.2f M records/s (%zu items)\n",
               Rate(records, holdTime) / 1e6, Rate(records, syncTime) / 1e6, items);

  // (b) Every batch also changes one held tag to "2": one correction per
  // batch from the hold watcher, one copy request per batch from the
  // synchronizer; both counted on WriteEventBus.
  std::vector<model::RecordsPtr> flood;
  for (size_t b = 0; b < batches.size(); ++b) {
    model::Records r = *batches[b];
    r[0] = {"tag" + std::to_string((b % kHeld) * 10), model::QUALITY_GOOD, "2", 0};
    flood.push_back(model::MakeRecords(std::move(r)));
  }
  testsupport::BusTap<model::WriteItemsPtr> writes(eventbus::SubscribeWrite);
  syn::synchronizerAgent copy;
  if (copy.Start(ctx.get_token(), std::any(syncSets))) return 1;
  const int busRounds = 50;
  const size_t want = static_cast<size_t>(busRounds) * flood.size();
  size_t wantCopies = 0;
  for (const auto& b : flood)
    if (!syn::syncItems(pairs, *b).empty()) wantCopies += busRounds;
  size_t corrections = 0, copies = 0;
  t0 = Clock::now();
  for (int r = 0; r < busRounds; ++r)
    for (const auto& b : flood) eventbus::PublishCOVRecords(b);
  while (corrections < want || copies < wantCopies) {
    auto w = writes.Next(std::chrono::seconds(3));
    if (!w) break;
    if ((**w).size() == 1 && (**w)[0].TagValue == "1") {
      ++corrections;
    } else {
      ++copies;
    }
  }
  auto busTime = Clock::now() - t0;
  std::fprintf(stderr, "(b) through COVDataBus: %zu/%zu corrections, %zu/%zu copy requests, %.2f M records/s\n",
               corrections, want, copies, wantCopies, Rate(want * kBatch, busTime) / 1e6);
  ctx.request_stop();
  return 0;
}
