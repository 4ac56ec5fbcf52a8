// Bus throughput: batches of 100 records published from 4 threads to 3
// subscribers that drain their channels. The publishers keep at most a window
// of batches in flight (so none expires) and sleep while it is full, which
// measures the rate the bus sustains. Prints batches/s delivered (summed over subscribers) and the mean
// cost of one publish.
//
//   bench_eventbus [batches per publisher=100000] [channel|callback]
//
// "callback" subscribes functions (one thread a subscriber) instead of
// channels read by tasks of their own (two threads a subscriber).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "eventbus/eventbus.h"

int main(int argc, char** argv) {
  const int publishers = 4, subscribers = 3;
  const int per_publisher = argc > 1 ? std::atoi(argv[1]) : 100000;
  const bool callbacks = argc > 2 && std::string(argv[2]) == "callback";
  model::Records batch;
  for (int i = 0; i < 100; ++i) batch.push_back({"tag" + std::to_string(i), 192, "1.5", 1});
  auto shared = model::MakeRecords(batch);

  std::vector<std::shared_ptr<eventbus::COVDataChannel>> chans;
  std::atomic<long> delivered{0};
  std::vector<std::jthread> readers;
  std::vector<eventbus::Subscription> subs;
  for (int s = 0; s < subscribers && callbacks; ++s) {
    subs.push_back(eventbus::SubscribeCOVRecords(
        [&delivered](const model::RecordsPtr&) { delivered.fetch_add(1, std::memory_order_relaxed); }));
  }
  for (int s = 0; s < subscribers && !callbacks; ++s) {
    auto ch = std::make_shared<eventbus::COVDataChannel>(0);
    eventbus::SubscribeCOVRecordChannel(ch);
    chans.push_back(ch);
    readers.emplace_back([ch, &delivered] {
      while (ch->Recv()) delivered.fetch_add(1, std::memory_order_relaxed);
    });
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
          // the processors the delivery tasks and readers need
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
  for (auto& ch : chans) {
    eventbus::UnSubscribeCOVRecordChannel(ch);
    ch->Close();
  }
  subs.clear();
  std::printf("%s: published %d batches x %d subscribers, delivered %ld in %.3f s\n",
              callbacks ? "callback" : "channel", publishers * per_publisher, subscribers, delivered.load(), secs);
  std::printf("delivered: %.0f batches/s; publish cost: %.3f us\n", delivered.load() / secs,
              publish_ns.load() / 1000.0 / (publishers * per_publisher));
  return 0;
}
