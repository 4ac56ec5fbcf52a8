// MQTT output figures against a local mosquitto:
// (a) "RealData" in collection mode with the template JSON.stringify(data),
//     batches of 10 and 100 tags, QoS 0 and 1: each batch is stored in the
//     cache (which hands it to the collection bus) and the next one follows
//     once the payload reached a subscriber; messages/s and p99 latency (cache
//     insert -> message at the subscriber), beside a plain publish loop of the
//     same payloads on the same client kind (publish, wait, next).
// (b) "History" drain with pause 0 at QoS 1 beside a plain QoS 1
//     publish-and-wait loop.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "bench/mqttRealData/bench_client.h"
#include "leftcache/leftcache.h"
#include "right/outputs/mqttService/topics/pubTopics/pubTopics.h"
#include "tests/support/configdb.h"
#include "tests/support/mosquitto.h"

namespace {

using namespace right::outputs::mqttService;
using namespace right::outputs::mqttService::topics;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

using benchmqtt::Connect;

// Receives on one topic and counts.
struct Receiver {
  // Guards `count` and `last`, which the subscriber callback writes and WaitFor reads.
  std::mutex mu;
  std::condition_variable cv;
  size_t count = 0;
  Clock::time_point last;
  // Stamps the arrival time, so a latency sample ends when the subscriber callback runs.
  void On() {
    std::lock_guard lk(mu);
    ++count;
    last = Clock::now();
    cv.notify_all();
  }
  // Waits up to 30 s for `count` to reach `n`, then returns the latest arrival time. After a
  // timeout, that time belongs to an earlier message.
  Clock::time_point WaitFor(size_t n) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(30), [&] { return count >= n; });
    return last;
  }
};

struct Figures {
  double rate;
  double p99_us;
};

// Sorts a copy and takes the element at index min(size-1, size*0.99): 2000 samples give index
// 1980. An empty vector gives 0.
double P99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(v.size() * 0.99))];
}

model::Records Batch(const std::vector<std::string>& ids, int seq) {
  model::Records rs;
  // The value is seq as text and the timestamp is 1700000000 + seq, so each batch differs from the
  // one before.
  for (const auto& id : ids) rs.push_back({id, model::QUALITY_GOOD, std::to_string(seq), 1700000000 + seq});
  return rs;
}

}  // namespace

int main() {
  testsupport::TempDir dir;
  fs::current_path(dir.path());
  fs::create_directories("mqtt/realtime");
  std::ofstream("mqtt/realtime/json.js") << "JSON.stringify(data)";
  testsupport::Mosquitto broker;
  Receiver rx;
  auto sub = Connect(broker, "bench-sub");
  // Every message under bench/ is counted, the topic's and the plain loop's alike.
  sub->Subscribe("bench/#", 1, std::chrono::seconds(5), [&](const utils::mqtt::Message&) { rx.On(); });
  auto pub = Connect(broker, "bench-pub");
  const int kN = 2000;

  std::printf("(a) RealData collection mode, JSON.stringify(data), %d batches each\n", kN);
  std::printf("%-6s %-4s | %12s %10s | %12s %10s | %6s\n", "tags", "qos", "topic msg/s", "p99 us", "plain msg/s",
              "p99 us", "ratio");
  for (int tags : {10, 100}) {
    for (int qos : {0, 1}) {
      std::vector<std::string> ids;
      for (int i = 0; i < tags; ++i) ids.push_back("bench." + std::to_string(tags) + "." + std::to_string(i));
      LinkStruct link;
      link.Name = "bench";
      PublishStruct row;
      row.Topic = "bench/rt";
      row.Class = "RealData";
      row.Qos = static_cast<uint8_t>(qos);
      row.TemplateOrMessage = "json.js";
      row.Config = R"({"publishType":"collection"})";
      // The same store directory serves all four tag/QoS combinations and also part (b).
      storeManager store(dir / "mqttCache");
      auto topic = std::make_shared<pubTopics::RealTimeDataTopic>(link, row, &store);
      topic->SetRelationTags(ids);
      topic->Run(pub);
      topic->SetLinkState(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // its bus reader subscribes

      // The topic.
      std::vector<double> lat;
      std::vector<std::string> payloads;
      // Each batch is expected to produce exactly one message, so batch i is done when the count
      // reaches base + i + 1. The next insert waits for that.
      size_t base = rx.count;
      auto start = Clock::now();
      for (int i = 0; i < kN; ++i) {
        auto t0 = Clock::now();
        leftcache::cache::InsertCache(Batch(ids, i));
        auto t1 = rx.WaitFor(base + i + 1);
        // Microseconds from just before the cache insert to the timestamp taken in the subscriber
        // callback.
        lat.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
      Figures ft{kN / std::chrono::duration<double>(Clock::now() - start).count(), P99(lat)};
      topic->Stop();
      // Hand-built JSON arrays with one object per tag, carrying the id, value and timestamp of
      // batch i. The plain loop thus sends payloads of the same form and size as the topic's.
      for (int i = 0; i < kN; ++i) {
        std::string p = "[";
        for (int k = 0; k < tags; ++k) {
          if (k) p += ",";
          p += R"({"id":")" + ids[k] + R"(","status":192,"val":")" + std::to_string(i) +
               R"(","timestamp":)" + std::to_string(1700000000 + i) + "}";
        }
        payloads.push_back(p + "]");
      }
      // The plain loop.
      lat.clear();
      // A new base is needed because the topic's messages moved the count.
      base = rx.count;
      start = Clock::now();
      for (int i = 0; i < kN; ++i) {
        auto t0 = Clock::now();
        // Publishing at the same QoS and then waiting for the subscriber makes the plain loop
        // closed, like the topic loop.
        pub->Publish("bench/plain", payloads[i], qos, false, std::chrono::seconds(5));
        auto t1 = rx.WaitFor(base + i + 1);
        lat.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
      Figures fp{kN / std::chrono::duration<double>(Clock::now() - start).count(), P99(lat)};
      // Ratio of the two rates, e.g. 3000 against 4000 msg/s prints 75%.
      std::printf("%-6d %-4d | %12.0f %10.0f | %12.0f %10.0f | %5.0f%%\n", tags, qos, ft.rate, ft.p99_us, fp.rate,
                  fp.p99_us, 100 * ft.rate / fp.rate);
    }
  }

  std::printf("(b) History drain, pause 0, QoS 1, %d payloads of 1 kB\n", kN);
  {
    storeManager store(dir / "mqttCache");
    store.initStoreDB({"drain"});
    const std::string payload(1000, 'x');
    for (int i = 0; i < kN; ++i) store.StoreHistory("drain", payload);
    LinkStruct link;
    link.Name = "drain";
    PublishStruct row;
    row.Topic = "bench/hist";
    row.Class = "History";
    row.Qos = 1;
    row.Config = R"({"freq":0})";
    pubTopics::HistoryTopic h(link, row, &store);
    // Timing starts before Run, so the topic's start-up counts toward the drain.
    auto start = Clock::now();
    h.Run(pub);
    while (!h.Draining()) std::this_thread::yield();
    while (h.Draining()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    double drain = kN / std::chrono::duration<double>(Clock::now() - start).count();
    start = Clock::now();
    // Each publish waits up to 5 s, so this loop sends one QoS 1 message at a time.
    for (int i = 0; i < kN; ++i) pub->Publish("bench/plainhist", payload, 1, false, std::chrono::seconds(5));
    double plain = kN / std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("drain %.0f msg/s, plain publish-and-wait %.0f msg/s, ratio %.0f%%\n", drain, plain,
                100 * drain / plain);
  }
  return 0;
}
