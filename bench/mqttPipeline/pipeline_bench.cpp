// MQTT output throughput and cost beside a plain Paho client in the same run,
// against one local mosquitto, in alternating runs (min / median / max):
// (1) "History" drain with pause 0 at QoS 1 against a Paho loop with 100
//     messages on their way;
// (2) "RealData" in collection mode at QoS 1 (10 tags, about 680-byte
//     payloads), batches fed through the latest-value cache as fast as they
//     go, against the same Paho loop;
// (3) a timer upload of 10,000 tags: the process CPU from the upload's start
//     until a subscriber holds the payload, against Paho publishing and
//     receiving the same payload.
// Usage: mqtt_pipeline_bench [runs (5)]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "bench/mqttRealData/bench_client.h"
#include "leftcache/leftcache.h"
#include "mqtt/async_client.h"
#include "right/outputs/mqttService/topics/pubTopics/pubTopics.h"
#include "tests/support/configdb.h"
#include "tests/support/mosquitto.h"

namespace {

using namespace right::outputs::mqttService;
using namespace right::outputs::mqttService::topics;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

using benchmqtt::Connect;

// A plain Paho client: publishes with up to `window` messages on their way.
class PlainPaho {
 public:
  // Connects once here and blocks until the broker accepts. The destructor blocks on disconnect
  // the same way, so each PlainPaho lives inside one connected session.
  explicit PlainPaho(const testsupport::Mosquitto& b)
      : cli_(b.PlainUri(), "bench-plain", Options(), nullptr) {
    // The session is clean, and the in-flight limit here and the buffered-message limit in Options
    // are both 1024, well above the 100-message window Run is given. The window, not the library,
    // then decides how many publishes are outstanding.
    auto co = ::mqtt::connect_options_builder().clean_session(true).user_name(b.User()).password(b.Password())
                  .max_inflight(1024).finalize();
    cli_.connect(co)->wait();
  }
  ~PlainPaho() { cli_.disconnect()->wait(); }
  // Publishes `n` messages of `payload` at `qos`, at most `window` on their
  // way; returns messages/s.
  double Run(const std::string& topic, const std::string& payload, int n, size_t window) {
    // Tokens are kept in publish order, so the front is always the oldest outstanding publish.
    std::deque<::mqtt::delivery_token_ptr> flights;
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      flights.push_back(cli_.publish(topic, payload.data(), payload.size(), 1, false));
      // Once the deque holds `window` tokens, the oldest is waited on and dropped before the next
      // publish. With window 100, the 100th publish is followed by a wait on the first.
      while (flights.size() >= window) {
        flights.front()->wait();
        flights.pop_front();
      }
    }
    // Waits for the tail, so the rate covers every acknowledged publish and not only those sent.
    for (auto& f : flights) f->wait();
    // Messages per second over the whole loop, e.g. 20000 messages in 1.6 s give 12500.
    return n / std::chrono::duration<double>(Clock::now() - start).count();
  }
  // Publishes one message at QoS 1 and returns once its token completes. The caller waits for the
  // subscriber separately.
  void PublishWait(const std::string& topic, const std::string& payload) {
    cli_.publish(topic, payload.data(), payload.size(), 1, false)->wait();
  }

 private:
  static ::mqtt::create_options Options() {
    ::mqtt::create_options o(MQTTVERSION_3_1_1);
    o.set_max_buffered_messages(1024);
    return o;
  }
  ::mqtt::async_client cli_;
};

// Counts every message the subscriber sees under bench/ and keeps the payload of the latest one.
// All three parts share it, so each one measures by how far `count` moves from a value read
// beforehand.
struct Receiver {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<size_t> count{0};
  std::string last;
  // Runs on the subscriber client's callback. The lock keeps `last` and the notify consistent for
  // a waiter checking `count`.
  void On(const utils::mqtt::Message& m) {
    std::lock_guard lk(mu);
    ++count;
    last = m.payload;
    cv.notify_all();
  }
  // Returns false if fewer than `n` messages arrive within `limit` (60 s by default). The callers
  // here do not look at the result.
  bool WaitFor(size_t n, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return count >= n; });
  }
};

// User plus system CPU of the whole process in milliseconds, so work on the client threads in this
// process is counted along with the caller's.
double CpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

struct Stats {
  double min, median, max;
};
// Takes its input by value and sorts the copy; the vector must not be empty. The median is the
// element at index size/2, e.g. index 2 of 5 runs, which is the upper middle for an even count.
Stats Of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}
void Print(const char* what, const std::vector<double>& v, const char* unit) {
  Stats s = Of(v);
  std::printf("  %-34s min %9.1f  median %9.1f  max %9.1f %s\n", what, s.min, s.median, s.max, unit);
}

// Gives every id the same value and timestamp derived from seq, e.g. seq 3 gives "100003" and
// 1700000003, so consecutive batches carry changed values.
model::Records Batch(const std::vector<std::string>& ids, int seq) {
  model::Records rs;
  for (const auto& id : ids) rs.push_back({id, model::QUALITY_GOOD, std::to_string(100000 + seq), 1700000000 + seq});
  return rs;
}

// A RealData row at QoS 1 that names json.js, the template main writes under mqtt/realtime.
PublishStruct RealDataRow(const std::string& topic, const std::string& config) {
  PublishStruct row;
  row.Topic = topic;
  row.Class = "RealData";
  row.Qos = 1;
  row.TemplateOrMessage = "json.js";
  row.Config = config;
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric or non-positive argument becomes 1 through atoi and max.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  testsupport::TempDir dir;
  // The temporary directory becomes the working directory, so the relative template path and the
  // stores' files land there.
  fs::current_path(dir.path());
  fs::create_directories("mqtt/realtime");
  std::ofstream("mqtt/realtime/json.js") << "JSON.stringify(data)";
  testsupport::Mosquitto broker;
  Receiver rx;
  auto sub = Connect(broker, "bench-sub");
  // One wildcard subscription receives both the topics' and the plain client's messages, which is
  // why each part compares rx.count before and after.
  sub->Subscribe("bench/#", 1, std::chrono::seconds(5), [&](const utils::mqtt::Message& m) { rx.On(m); });
  auto pub = Connect(broker, "bench-pub");
  PlainPaho plain(broker);

  // ---- (1) History drain ----
  constexpr int kDrain = 20000;
  const std::string payload680(680, 'h');
  std::vector<double> drain, paho;
  for (int r = 0; r < runs; ++r) {
    // Each run gets a fresh store directory, so every drain starts with exactly kDrain stored
    // payloads.
    storeManager store(dir / ("mqttCache" + std::to_string(r)));
    store.initStoreDB({"drain"});
    for (int i = 0; i < kDrain; ++i) store.StoreHistory("drain", payload680);
    LinkStruct link;
    link.Name = "drain";
    PublishStruct row;
    row.Topic = "bench/hist";
    row.Class = "History";
    row.Qos = 1;
    row.Config = R"({"freq":0})";
    // The timing runs from Run until Draining turns true and back to false, so the topic's
    // start-up counts toward the drain rate.
    auto once = [&] {
      pubTopics::HistoryTopic h(link, row, &store);
      auto start = Clock::now();
      h.Run(pub);
      while (!h.Draining()) std::this_thread::yield();
      while (h.Draining()) std::this_thread::sleep_for(std::chrono::microseconds(200));
      drain.push_back(kDrain / std::chrono::duration<double>(Clock::now() - start).count());
    };
    // Alternating which side goes first keeps either one from always running against a warmer
    // broker.
    if (r % 2 == 0) {
      once();
      paho.push_back(plain.Run("bench/plainhist", payload680, kDrain, 100));
    } else {
      paho.push_back(plain.Run("bench/plainhist", payload680, kDrain, 100));
      once();
    }
  }
  std::printf("(1) History drain, pause 0, QoS 1, %d payloads of 680 bytes, %d runs\n", kDrain, runs);
  Print("drain msg/s", drain, "");
  Print("plain Paho, 100 in flight msg/s", paho, "");
  // Ratio of the two medians, e.g. 9000 against 12000 msg/s prints 75%.
  std::printf("  median ratio %.0f%%\n", 100 * Of(drain).median / Of(paho).median);

  // ---- (2) RealData collection mode ----
  std::vector<std::string> ids10;
  for (int i = 0; i < 10; ++i) ids10.push_back("bench.coll.tag" + std::to_string(i));
  std::vector<double> coll, paho2;
  std::string collPayload;
  for (int r = 0; r < runs; ++r) {
    auto once = [&] {
      LinkStruct link;
      link.Name = "bench";
      // Every collection run reuses one store directory, unlike the drain runs.
      storeManager store(dir / "mqttCacheColl");
      auto topic = std::make_shared<pubTopics::RealTimeDataTopic>(
          link, RealDataRow("bench/rt", R"({"publishType":"collection"})"), &store);
      topic->SetRelationTags(ids10);
      topic->SetLinkState(true);
      topic->Run(pub);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // its bus reader subscribes
      std::atomic<bool> done{false};
      // Feeds batches without pause until `done`. It yields after every 64th batch (i = 63, 127,
      // ...) so the topic's threads get the CPU.
      std::thread feed([&] {
        for (int i = 0; !done; ++i) {
          leftcache::cache::InsertCache(Batch(ids10, i));
          if (i % 64 == 63) std::this_thread::yield();
        }
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(500));  // warm
      // Only messages that arrive in the 3 s window after a 500 ms warm-up are counted. The rate
      // divides them by the measured length of the window.
      const size_t c0 = rx.count;
      auto t0 = Clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(3));
      const size_t c1 = rx.count;
      auto t1 = Clock::now();
      done = true;
      feed.join();
      topic->Stop();
      coll.push_back((c1 - c0) / std::chrono::duration<double>(t1 - t0).count());
      // The lock keeps this read of `last` from racing the subscriber callback. The copy gives the
      // Paho loop a payload of the same size.
      std::lock_guard lk(rx.mu);
      collPayload = rx.last;
    };
    if (r % 2 == 0) {
      once();
      paho2.push_back(plain.Run("bench/plainrt", collPayload, 20000, 100));
    } else {
      // On odd runs Paho goes first and sends the payload captured by an earlier run. The 680-byte
      // fallback is used only if none was captured.
      paho2.push_back(plain.Run("bench/plainrt", collPayload.empty() ? payload680 : collPayload, 20000, 100));
      once();
    }
  }
  std::printf("(2) RealData collection mode, QoS 1, 10 tags (%zu-byte payloads), %d runs\n", collPayload.size(), runs);
  Print("collection msg/s", coll, "");
  Print("plain Paho, 100 in flight msg/s", paho2, "");
  std::printf("  median ratio %.0f%%\n", 100 * Of(coll).median / Of(paho2).median);

  // ---- (3) timer upload of 10,000 tags ----
  std::vector<std::string> ids;
  for (int i = 0; i < 10000; ++i) ids.push_back("bench.timer.tag" + std::to_string(i));
  // All 10,000 tags get a value before the topic starts, so every Upload has a full set to build
  // from.
  leftcache::cache::InsertCache(Batch(ids, 1));
  LinkStruct link;
  link.Name = "bench";
  storeManager store(dir / "mqttCacheTimer");
  auto topic = std::make_shared<pubTopics::RealTimeDataTopic>(
      link, RealDataRow("bench/timer", R"({"publishType":"timer","freq":86400})"), &store);
  topic->SetRelationTags(ids);
  topic->SetLinkState(true);
  topic->Run(pub);
  std::string big;
  {
    const size_t n = rx.count;
    // This first upload is left out of the measurement. Its received payload becomes `big`, which
    // the Paho side then sends.
    topic->Upload(ids);  // warm
    rx.WaitFor(n + 1);
    std::lock_guard lk(rx.mu);
    big = rx.last;
  }
  constexpr int kRep = 5;
  std::vector<double> up, paho3;
  for (int r = 0; r < runs; ++r) {
    auto gw = [&] {
      std::vector<double> v;
      for (int k = 0; k < kRep; ++k) {
        const size_t n = rx.count;
        // Each sample is the CPU spent from the Upload call until the subscriber holds one more
        // message. A run keeps the median of its kRep = 5 samples.
        const double c0 = CpuMs();
        topic->Upload(ids);
        rx.WaitFor(n + 1);
        v.push_back(CpuMs() - c0);
      }
      up.push_back(Of(v).median);
    };
    auto pl = [&] {
      std::vector<double> v;
      for (int k = 0; k < kRep; ++k) {
        const size_t n = rx.count;
        const double c0 = CpuMs();
        // The Paho sample also ends only when the subscriber holds one more message, so both sides
        // include receiving.
        plain.PublishWait("bench/plaintimer", big);
        rx.WaitFor(n + 1);
        v.push_back(CpuMs() - c0);
      }
      paho3.push_back(Of(v).median);
    };
    if (r % 2 == 0) {
      gw();
      pl();
    } else {
      pl();
      gw();
    }
  }
  topic->Stop();
  std::printf("(3) timer upload of 10,000 tags (%zu-byte payload), process CPU to the subscriber, %d runs\n",
              big.size(), runs);
  Print("upload CPU ms", up, "");
  Print("plain Paho publish+receive CPU ms", paho3, "");
  // Upload CPU over Paho CPU, e.g. 12.0 ms against 4.0 ms prints 3.00x.
  std::printf("  median ratio %.2fx\n", Of(up).median / Of(paho3).median);
  return 0;
}
