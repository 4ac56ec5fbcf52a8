// Line-to-broker latency of the real gateway: from the last byte of a Modbus
// RTU slave reply on the serial line to the MQTT message at a subscriber.
//
// The bench plays the field line itself on a pty pair (the master's read
// request, the slave's turnaround, the slave's reply, each byte at the pace
// of the configured baud rate) and runs the built gateway, copied into a
// folder of its own, on the demo configuration with the passive monitor on
// that line and a private mosquitto on loopback. The RealData topic carries
// only meter.i32le (100000 + n, n = the poll's step), so every poll gives one
// message whose value names the poll. The time stamp of a poll is taken
// right after the reply's last byte went into the pty (CLOCK_MONOTONIC); the
// arrival time is taken in the subscriber's message handler on the same
// clock.
//
//   e2e_latency [polls=1000] [period ms=120] [monitor window ms=30] [baud=9600]
//
// E2E_KEEP_LOG=<path> keeps the gateway's output (log and line traces).
//
// The poll period gets a uniform jitter of +-20 ms so that the reply's end
// falls at every phase of the monitor's read windows.
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/configdb.h"
#include "tools/modbus_sim/demo_line.h"
#include "tests/support/mosquitto.h"
#include "tests/support/process.h"
#include "utils/mqtt/client.h"

namespace {

namespace fs = std::filesystem;
using tools::modbus_sim::Bytes;
using json = nlohmann::json;

const char* kTopic = "demo/realdata";
const char* kTag = "meter.i32le";
constexpr long kBase = 100000;  // meter.i32le = kBase + n

int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
}

void SleepUntil(int64_t t) {
  for (;;) {
    int64_t left = t - NowNs();
    if (left <= 0) return;
    timespec ts{static_cast<time_t>(left / 1'000'000'000LL), static_cast<long>(left % 1'000'000'000LL)};
    nanosleep(&ts, nullptr);
  }
}

// When the last byte of a frame went onto the line: between `before` (just
// before the write call) and `after` (just after it returned).
struct Stamp {
  int64_t before = 0, after = 0;
};

// Writes `b` one byte per byte time. A pty hands each byte to the reader at
// once (there is nothing to drain), so the write of the last byte is the
// moment the frame is complete for the monitor.
Stamp Paced(int fd, const Bytes& b, int64_t byte_ns) {
  int64_t next = NowNs();
  Stamp s;
  for (uint8_t c : b) {
    SleepUntil(next);
    s.before = NowNs();
    if (::write(fd, &c, 1) != 1) std::perror("pty write");
    s.after = NowNs();
    next += byte_ns;
  }
  SleepUntil(next);
  return s;
}

std::string Tail(const fs::path& p, size_t n = 3000) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  return s.size() > n ? s.substr(s.size() - n) : s;
}

double Pct(const std::vector<int64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[static_cast<size_t>(std::lround(p * double(sorted.size() - 1)))] / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const long polls = argc > 1 ? std::atol(argv[1]) : 1000;
  const long period_ms = argc > 2 ? std::atol(argv[2]) : 120;
  const long window_ms = argc > 3 ? std::atol(argv[3]) : 30;
  const long baud = argc > 4 ? std::atol(argv[4]) : 9600;
  if (polls <= 0 || period_ms < 60 || window_ms <= 0 || baud <= 0) {
    std::fprintf(stderr, "usage: e2e_latency [polls=1000] [period ms>=60, 120] [monitor window ms=30] [baud=9600]\n");
    return 2;
  }
  const int64_t byte_ns = 10'000'000'000LL / baud;

  testsupport::TempDir tmp;
  const fs::path app = fs::path(tmp.path()) / "app";
  fs::create_directories(app / "lib");
  fs::copy_file(fs::path(GW_APP_DIR) / "gateway", app / "gateway");
  for (const char* lib : {"platform.so", "libVelkarineDriver.so"})
    fs::copy_file(fs::path(GW_APP_DIR) / "lib" / lib, app / "lib" / lib);
  fs::copy(fs::path(GW_SOURCE_DIR) / "demo" / "mqtt", app / "mqtt", fs::copy_options::recursive);

  // The line: the gateway's monitor opens the slave side; the slave side
  // stays open here as well so the master never sees a hang-up.
  int master = -1, slave = -1;
  std::string pty;
  if (!tools::modbus_sim::OpenLine(&master, &slave, &pty)) {
    std::perror("openpty");
    return 1;
  }

  testsupport::Mosquitto broker;
  // The demo configuration; RealData carries the one tag whose value names
  // the poll, and the monitor's read window is the one asked for.
  json link = {{"ip", "127.0.0.1"},
               {"port", broker.PlainPort()},
               {"username", broker.User()},
               {"password", broker.Password()}};
  std::string err;
  if (!testsupport::BuildConfigDb(
          (app / "tervan.db").string(),
          {testsupport::SchemaSQL(), testsupport::SourceFile("demo/demo.sql"),
           "UPDATE right_mqtt_links SET config = json_patch(config, '" + link.dump() + "') WHERE id = 1",
           "DELETE FROM right_mqtt_points WHERE topicId = 10 AND tagId <> '" + std::string(kTag) + "'",
           "UPDATE left_serialport SET timeout = " + std::to_string(window_ms) + ", baudRate = " +
               std::to_string(baud) + " WHERE channelName = 'line1'"},
          &err)) {
    std::fprintf(stderr, "config: %s\n", err.c_str());
    return 1;
  }

  // The subscriber: first arrival time of every step.
  std::mutex mu;
  std::map<long, int64_t> arrived;
  long messages = 0, foreign = 0, bad = 0;
  std::vector<long> repeated;
  std::vector<std::string> odd_payloads;  // the first few not Good or foreign
  utils::mqtt::Options opt;
  opt.server_uri = broker.PlainUri();
  opt.client_id = "e2e-latency-sub";
  opt.username = broker.User();
  opt.password = broker.Password();
  auto sub = utils::mqtt::Client::Create(opt, {}, &err);
  if (!sub || !sub->Connect().ok()) {
    std::fprintf(stderr, "subscriber: cannot connect %s\n", err.c_str());
    return 1;
  }
  auto on_message = [&](const utils::mqtt::Message& m) {
    const int64_t now = NowNs();
    json j = json::parse(m.payload, nullptr, false);
    std::lock_guard lk(mu);
    ++messages;
    if (!j.is_object() || !j.contains("values") || !j["values"].contains(kTag)) {
      ++foreign;
      if (odd_payloads.size() < 3) odd_payloads.push_back(m.payload);
      return;
    }
    const json& r = j["values"][kTag];
    if (r.value("q", "") != "Good" || !r.contains("v") || !r["v"].is_string()) {
      ++bad;
      if (odd_payloads.size() < 3) odd_payloads.push_back(m.payload);
      return;
    }
    long n = std::lround(std::strtod(r["v"].get<std::string>().c_str(), nullptr)) - kBase;
    // A value seen before: its upload was rendered again, after a later
    // value had replaced the one that caused it (the topic sends the cache's
    // values at render time).
    if (!arrived.emplace(n, now).second) repeated.push_back(n);
  };
  if (!sub->Subscribe(kTopic, 1, std::chrono::seconds(10), on_message).ok()) {
    std::fprintf(stderr, "subscriber: cannot subscribe\n");
    return 1;
  }

  const fs::path gw_log = fs::path(tmp.path()) / "gateway.log";
  setenv("GW_PORT_com1", pty.c_str(), 1);
  setenv("LOG_LEVEL", "ERROR", 1);
  setenv("LOG_DISCOLOR", "1", 1);
  testsupport::Process gw;
  bool started = testsupport::StartGateway(gw, app, gw_log.string(), &err);
  if (!started) {
    std::fprintf(stderr, "gateway: %s\n", err.c_str());
    return 1;
  }

  const Bytes request = tools::modbus_sim::DemoRequest();
  std::map<long, Stamp> sent;  // step -> last byte of its reply
  auto poll = [&](long n) {
    Paced(master, request, byte_ns);
    SleepUntil(NowNs() + 4 * byte_ns);  // the slave's turnaround
    sent[n] = Paced(master, tools::modbus_sim::DemoReply(n), byte_ns);
  };
  auto got = [&](long n) {
    std::lock_guard lk(mu);
    return arrived.count(n) > 0;
  };

  // Warm-up: poll until a value has gone the whole way (the gateway has
  // started, the monitor has the line, the link is connected), then a few
  // more polls.
  long n = 0;
  const int64_t warm_end = NowNs() + 60'000'000'000LL;
  bool warm = false;
  while (NowNs() < warm_end) {
    poll(++n);
    SleepUntil(NowNs() + 200'000'000LL);
    std::lock_guard lk(mu);
    if (!arrived.empty()) {
      warm = true;
      break;
    }
  }
  if (!warm || !gw.Running()) {
    std::fprintf(stderr, "no value reached the broker within 60 s\ngateway log:\n%s\nbroker:\n%s\n",
                 Tail(gw_log).c_str(), broker.Log().c_str());
    return 1;
  }
  for (int i = 0; i < 10; ++i) {
    poll(++n);
    SleepUntil(NowNs() + period_ms * 1'000'000LL);
  }

  const long first = n + 1;
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int64_t> jitter(-20'000'000, 20'000'000);
  const int64_t t0 = NowNs();
  int64_t next = t0;
  for (long i = 0; i < polls; ++i) {
    SleepUntil(next);
    poll(++n);
    next += period_ms * 1'000'000LL + jitter(rng);
    if (next < NowNs()) next = NowNs();
  }
  const long last = n;
  // Stragglers.
  for (int i = 0; i < 50 && !got(last); ++i) SleepUntil(NowNs() + 100'000'000LL);
  const double run_s = (NowNs() - t0) / 1e9;

  std::vector<int64_t> lat;  // from just before the last byte's write
  std::vector<std::pair<int64_t, long>> slowest;
  std::vector<long> lost;
  int64_t write_spread = 0;  // the longest write call of a last byte
  long late_order = 0;
  {
    std::lock_guard lk(mu);
    int64_t prev_arrival = 0;
    for (long s = first; s <= last; ++s) {
      auto a = arrived.find(s);
      if (a == arrived.end()) {
        lost.push_back(s);
        continue;
      }
      if (a->second < prev_arrival) ++late_order;
      prev_arrival = a->second;
      const Stamp& st = sent[s];
      lat.push_back(a->second - st.before);
      slowest.emplace_back(a->second - st.before, s);
      write_spread = std::max(write_spread, st.after - st.before);
    }
  }
  const long missing = static_cast<long>(lost.size());
  long repeats = 0;
  {
    std::lock_guard lk(mu);
    repeats = std::count_if(repeated.begin(), repeated.end(), [&](long s) { return s >= first && s <= last; });
  }
  std::sort(lat.begin(), lat.end());
  std::sort(slowest.rbegin(), slowest.rend());
  double mean = 0;
  for (auto v : lat) mean += v / 1e6;
  if (!lat.empty()) mean /= double(lat.size());
  const bool alive = gw.Running();
  gw.Stop();
  sub->Disconnect();
  close(slave);
  close(master);

  std::printf(
      "e2e latency, last reply byte on the line -> MQTT message at the subscriber (QoS 1, loopback):\n"
      "  %ld polls in %.1f s (period %ld ms +-20 ms, %ld baud, monitor read window %ld ms)\n"
      "  received %zu, missing %ld, repeated %ld, out of order %ld, not Good %ld, other messages %ld\n"
      "  min %.3f ms  p50 %.3f ms  p90 %.3f ms  p99 %.3f ms  max %.3f ms  mean %.3f ms\n"
      "  (the last byte's write call took up to %.3f ms: the figures may be that much too high)\n",
      polls, run_s, period_ms, baud, window_ms, lat.size(), missing, repeats, late_order, bad, foreign, Pct(lat, 0),
      Pct(lat, 0.5), Pct(lat, 0.9), Pct(lat, 0.99), lat.empty() ? 0.0 : lat.back() / 1e6, mean, write_spread / 1e6);
  std::string text;
  for (size_t i = 0; i < slowest.size() && i < 5; ++i)
    text += " " + std::to_string(slowest[i].second) + ":" + std::to_string(slowest[i].first / 1'000'000) + "ms";
  std::printf("  slowest polls (step:latency):%s\n", text.c_str());
  if (!lost.empty()) {
    text.clear();
    for (size_t i = 0; i < lost.size() && i < 10; ++i) text += " " + std::to_string(lost[i]);
    std::printf("  missing steps:%s (first step %ld)\n", text.c_str(), first);
  }
  for (const auto& p : odd_payloads) std::printf("  not counted: %s\n", p.c_str());
  if (!alive) std::printf("  the gateway ended during the run:\n%s\n", Tail(gw_log).c_str());
  // E2E_KEEP_LOG=<path>: the gateway's output is kept there.
  if (const char* keep = std::getenv("E2E_KEEP_LOG"); keep && *keep) {
    std::error_code ec;
    fs::copy_file(gw_log, keep, fs::copy_options::overwrite_existing, ec);
  }
  return missing == polls || !alive ? 1 : 0;
}
