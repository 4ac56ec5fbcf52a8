// Bus throughput: batches of 100 records published from 4 threads to 3
// subscribers that count them. The publishers keep at most a window of
// batches in flight (so none expires) and sleep while it is full, which
// measures the rate the bus sustains. Prints, for each way to subscribe,
// batches/s delivered (summed over subscribers) and the mean cost of one
// publish.
//
//   bench_eventbus [batches per publisher=100000] [function|backlog|posted|all=all]
//
// "function": a function on a delivery task of its own (one thread a
// subscriber); "backlog": the same holding up to 100 values while it is
// busy; "posted": called from handlers posted to the loop (no thread).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "eventbus/eventbus.h"

namespace {

enum class Mode { kFunction, kBacklog, kPosted };

const char* Name(Mode m) {
  switch (m) {
    case Mode::kFunction: return "function";
    case Mode::kBacklog: return "backlog";
    case Mode::kPosted: return "posted";
  }
  return "?";
}

void Run(Mode mode, int per_publisher) {
  const int publishers = 4, subscribers = 3;
  model::Records batch;
  for (int i = 0; i < 100; ++i) batch.push_back({"tag" + std::to_string(i), 192, "1.5", 1});
  auto shared = model::MakeRecords(batch);

  std::atomic<long> delivered{0};
  std::vector<eventbus::Subscription> subs;
  for (int s = 0; s < subscribers; ++s) {
    auto count = [&delivered](const model::RecordsPtr&) { delivered.fetch_add(1, std::memory_order_relaxed); };
    switch (mode) {
      case Mode::kFunction: subs.push_back(eventbus::SubscribeCOVRecords(count)); break;
      case Mode::kBacklog: subs.push_back(eventbus::SubscribeCOVRecords(count, 100)); break;
      case Mode::kPosted: subs.push_back(eventbus::SubscribeCOVRecords(count, eventbus::Posted{})); break;
    }
  }
  std::atomic<long long> publish_ns{0};
  std::atomic<long> published{0};
  const long window = 2000;
  auto t0 = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> pubs;
    for (int p = 0; p < publishers; ++p)
      pubs.emplace_back([&] {
        long long spent = 0;
        for (int i = 0; i < per_publisher; ++i) {
          // a full window is waited out asleep: spinning publishers would take
          // the processors the subscribers need
          while (published.load() * subscribers - delivered.load() > window * subscribers)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
          auto a = std::chrono::steady_clock::now();
          eventbus::PublishCOVRecords(shared);
          spent += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - a).count();
          published.fetch_add(1);
        }
        publish_ns += spent;
      });
  }
  const long want = static_cast<long>(publishers) * per_publisher * subscribers;
  while (delivered.load() < want && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  subs.clear();
  std::printf("%-8s: published %d batches x %d subscribers, delivered %ld in %.3f s: %.0f batches/s; "
              "publish cost: %.3f us\n",
              Name(mode), publishers * per_publisher, subscribers, delivered.load(), secs, delivered.load() / secs,
              publish_ns.load() / 1000.0 / (publishers * per_publisher));
}

}  // namespace

int main(int argc, char** argv) {
  const int per_publisher = argc > 1 ? std::atoi(argv[1]) : 100000;
  const std::string which = argc > 2 ? argv[2] : "all";
  bool any = false;
  for (Mode m : {Mode::kFunction, Mode::kBacklog, Mode::kPosted}) {
    if (which != "all" && which != Name(m)) continue;
    Run(m, per_publisher);
    any = true;
  }
  if (!any) {
    std::fprintf(stderr, "unknown mode %s (function, backlog, posted or all)\n", which.c_str());
    return 2;
  }
  return 0;
}
