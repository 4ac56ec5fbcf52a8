// Read-path throughput of the real gateway, from a driver library's read
// callback to the MQTT broker.
//
// The built gateway runs, copied into a folder of its own, on a generated
// configuration: one input backed by libBenchDriver (bench_driver.cpp) with
// `tags` tags, and one MQTT link to a private mosquitto on loopback whose
// RealData topic (collection mode, the demo's template demo.js) carries every
// tag. The library pushes batches of 100 readings from `threads` threads;
// a subscriber counts the tag values that reach the broker and how old they
// are (each value is its push time).
//
//   fullpath_throughput [threads=4] [batches per thread=20000] [readings/s, 0 = flat out] [tags=10000] [qos=1]
//
// In collection mode every batch that reaches the topic becomes one upload
// of the current values of its tags; when uploads lag, waiting batches are
// merged (a tag is sent once with its newest value), so fewer values than
// were pushed may arrive while none is lost.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/configdb.h"
#include "tests/support/mosquitto.h"
#include "tests/support/process.h"
#include "utils/mqtt/client.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const char* kTopic = "bench/realdata";

int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
}

void SleepMs(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Tail(const fs::path& p, size_t n = 3000) {
  std::string s = ReadFile(p);
  return s.size() > n ? s.substr(s.size() - n) : s;
}

double Pct(const std::vector<int64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[static_cast<size_t>(std::lround(p * double(sorted.size() - 1)))] / 1e6;
}

std::string Load() {
  std::string s = ReadFile("/proc/loadavg");
  std::istringstream in(s);
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The configuration: the library's input with `tags` tags (benchdrv.t0 ...)
// and a RealData topic over all of them.
std::vector<std::string> ConfigSQL(const testsupport::Mosquitto& broker, long tags, int qos) {
  json link = {{"ip", "127.0.0.1"},          {"port", broker.PlainPort()}, {"clientid", "gw-bench"},
               {"clean_session", true},      {"keep_alive", 5},            {"timeout", 3},
               {"username", broker.User()},  {"password", broker.Password()}};
  const std::string n = std::to_string(tags);
  const std::string each = "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < " + n + ") ";
  return {
      testsupport::SchemaSQL(),
      "INSERT INTO Gw (id, config) VALUES (1, '{\"precision\": 3}')",
      "CREATE TABLE bench_tags (id TEXT)",
      "INSERT INTO left_protocol (name, category, protocolText, type, dllName) VALUES "
      "('BenchDrv', 'bench_tags', 'benchdrv', NULL, 'libBenchDriver')",
      "INSERT INTO left_Device (text, description, channelName, slaveID, advance, disable) VALUES "
      "('benchdrv', 'bench driver', '', '', '', 0)",
      each + "INSERT INTO left_inputTag (id, deviceCode, tagCode, description, objectType) "
             "SELECT 'benchdrv.t' || i, 'benchdrv', 't' || i, '', 'AI' FROM k",
      each + "INSERT INTO bench_tags (id) SELECT 'benchdrv.t' || i FROM k",
      "INSERT INTO right_protocol (name, simple, subTable, conf, dllName, enable) VALUES ('MQTT', 0, NULL, NULL, NULL, 1)",
      "INSERT INTO right_mqtt_links (id, name, class, config, architect, used) VALUES (1, 'bench', 'MQTT', '" +
          link.dump() + "', 0, 1)",
      "INSERT INTO right_mqtt_pubtopics (id, linkid, class, topic, qos, retain, config, template) VALUES "
      "(10, 1, 'RealData', '" +
          std::string(kTopic) + "', " + std::to_string(qos) + ", 0, '{\"publishType\": \"collection\"}', 'demo.js')",
      each + "INSERT INTO right_mqtt_points (topicId, tagId, advance) SELECT 10, 'benchdrv.t' || i, NULL FROM k",
  };
}

}  // namespace

int main(int argc, char** argv) {
  const long threads = argc > 1 ? std::atol(argv[1]) : 4;
  const long batches = argc > 2 ? std::atol(argv[2]) : 20000;
  const long rate = argc > 3 ? std::atol(argv[3]) : 0;
  const long tags = argc > 4 ? std::atol(argv[4]) : 10000;
  const int qos = argc > 5 ? std::atoi(argv[5]) : 1;
  if (threads <= 0 || batches <= 0 || rate < 0 || tags < 100 || qos < 0 || qos > 2) {
    std::fprintf(stderr,
                 "usage: fullpath_throughput [threads=4] [batches per thread=20000] [readings/s, 0 = flat out] "
                 "[tags>=100, 10000] [qos=1]\n");
    return 2;
  }
  const long total = threads * batches * 100;

  testsupport::TempDir tmp;
  const fs::path app = fs::path(tmp.path()) / "app";
  fs::create_directories(app / "lib");
  fs::copy_file(fs::path(GW_APP_DIR) / "gateway", app / "gateway");
  fs::copy_file(fs::path(GW_APP_DIR) / "lib" / "platform.so", app / "lib" / "platform.so");
  fs::copy_file(BENCH_DRIVER, app / "lib" / "libBenchDriver.so");
  fs::copy(fs::path(GW_SOURCE_DIR) / "demo" / "mqtt", app / "mqtt", fs::copy_options::recursive);

  testsupport::Mosquitto broker;
  std::string err;
  if (!testsupport::BuildConfigDb((app / "tervan.db").string(), ConfigSQL(broker, tags, qos), &err)) {
    std::fprintf(stderr, "config: %s\n", err.c_str());
    return 1;
  }

  // The subscriber: values counted, and the age of each at arrival.
  std::mutex mu;
  long messages = 0, values = 0, warmups = 0;
  int64_t first_at = 0, last_at = 0;
  std::vector<int64_t> ages;
  ages.reserve(static_cast<size_t>(total));
  utils::mqtt::Options opt;
  opt.server_uri = broker.PlainUri();
  opt.client_id = "fullpath-sub";
  opt.username = broker.User();
  opt.password = broker.Password();
  opt.max_queued_messages = 10'000'000;
  opt.max_queued_bytes = 0;  // the bench counts every message
  auto sub = utils::mqtt::Client::Create(opt, {}, &err);
  if (!sub || !sub->Connect().ok()) {
    std::fprintf(stderr, "subscriber: cannot connect %s\n", err.c_str());
    return 1;
  }
  auto on_message = [&](const utils::mqtt::Message& m) {
    const int64_t now = NowNs();
    json j = json::parse(m.payload, nullptr, false);
    if (!j.is_object() || !j.contains("values") || !j["values"].is_object()) return;
    std::lock_guard lk(mu);
    bool warm = false;
    for (auto& [id, r] : j["values"].items()) {
      if (!r.contains("v") || !r["v"].is_string()) continue;
      long long pushed_at = std::strtoll(r["v"].get<std::string>().c_str(), nullptr, 10);
      if (pushed_at < 0) {
        warm = true;
        continue;
      }
      ++values;
      ages.push_back(now - pushed_at);
    }
    if (warm) ++warmups;
    else {
      if (!first_at) first_at = now;
      last_at = now;
      ++messages;
    }
  };
  if (!sub->Subscribe(kTopic, qos, std::chrono::seconds(10), on_message).ok()) {
    std::fprintf(stderr, "subscriber: cannot subscribe\n");
    return 1;
  }

  const fs::path gw_log = fs::path(tmp.path()) / "gateway.log";
  const fs::path go = fs::path(tmp.path()) / "go", done = fs::path(tmp.path()) / "done";
  setenv("BENCH_DRV_THREADS", std::to_string(threads).c_str(), 1);
  setenv("BENCH_DRV_BATCHES", std::to_string(batches).c_str(), 1);
  setenv("BENCH_DRV_BATCH", "100", 1);
  setenv("BENCH_DRV_RATE", std::to_string(rate).c_str(), 1);
  setenv("BENCH_DRV_GO", go.c_str(), 1);
  setenv("BENCH_DRV_DONE", done.c_str(), 1);
  setenv("LOG_LEVEL", "ERROR", 1);
  setenv("LOG_DISCOLOR", "1", 1);
  testsupport::Process gw;
  bool started = testsupport::StartGateway(gw, app, gw_log.string(), &err);
  if (!started) {
    std::fprintf(stderr, "gateway: %s\n", err.c_str());
    return 1;
  }

  // Warm-up values go the whole way first: the library is loaded, the link
  // is connected.
  bool warm = false;
  for (int i = 0; i < 600 && !warm && gw.Running(); ++i) {
    SleepMs(100);
    std::lock_guard lk(mu);
    warm = warmups > 0;
  }
  if (!warm) {
    std::fprintf(stderr, "no warm-up value reached the broker within 60 s\ngateway log:\n%s\n", Tail(gw_log).c_str());
    return 1;
  }
  SleepMs(500);
  const std::string load_before = Load();
  const int64_t t_go = NowNs();
  { std::ofstream(go.string()) << "go\n"; }

  // Until the library is done and the broker has been quiet for 3 s.
  long seen = -1;
  int64_t quiet_since = NowNs();
  std::string load_during;
  for (;;) {
    SleepMs(200);
    if (load_during.empty() && NowNs() - t_go > 5'000'000'000LL) load_during = Load();
    long v;
    {
      std::lock_guard lk(mu);
      v = values;
    }
    if (v != seen) {
      seen = v;
      quiet_since = NowNs();
    }
    if (!gw.Running()) break;
    if (fs::exists(done) && NowNs() - quiet_since > 3'000'000'000LL) break;
    if (NowNs() - quiet_since > 60'000'000'000LL) break;  // stuck
  }
  if (load_during.empty()) load_during = Load();
  const bool alive = gw.Running();
  long pushed = 0;
  double push_s = 0;
  {
    std::istringstream in(ReadFile(done));
    std::string word;
    in >> word >> pushed >> push_s;
  }
  gw.Stop();
  sub->Disconnect();

  std::lock_guard lk(mu);
  std::sort(ages.begin(), ages.end());
  const double recv_s = (last_at - t_go) / 1e9;
  std::printf(
      "full path, driver library read callback -> gateway -> MQTT broker -> subscriber "
      "(RealData collection, demo.js, QoS %d, loopback):\n"
      "  %ld threads x %ld batches x 100 readings over %ld tags, %s\n"
      "  pushed   %ld readings in %.3f s: %.0f readings/s\n"
      "  arrived  %ld tag values in %ld messages, %.3f s from go to the last: %.0f values/s, %.0f messages/s "
      "(%.1f values/message)\n"
      "  values merged by the topic's queue (pushed - arrived): %ld (%.1f%%)\n"
      "  age at arrival: p50 %.3f ms, p99 %.3f ms, max %.3f ms; subscriber dropped %zu\n"
      "  load average before %s, during %s\n",
      qos, threads, batches, tags,
      rate > 0 ? (std::to_string(rate) + " readings/s offered").c_str() : "flat out", pushed, push_s,
      push_s > 0 ? pushed / push_s : 0.0, values, messages, recv_s, recv_s > 0 ? values / recv_s : 0.0,
      recv_s > 0 ? messages / recv_s : 0.0, messages ? double(values) / double(messages) : 0.0, pushed - values,
      pushed ? 100.0 * double(pushed - values) / double(pushed) : 0.0, Pct(ages, 0.5), Pct(ages, 0.99),
      ages.empty() ? 0.0 : ages.back() / 1e6, sub->DroppedMessages(), load_before.c_str(), load_during.c_str());
  if (!alive) std::printf("  the gateway ended during the run:\n%s\n", Tail(gw_log).c_str());
  if (pushed == 0) std::printf("  the library reported nothing pushed; gateway log:\n%s\n", Tail(gw_log).c_str());
  return alive && pushed > 0 ? 0 : 1;
}
