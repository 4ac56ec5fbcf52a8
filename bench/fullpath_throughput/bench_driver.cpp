// libBenchDriver: a driver library for the full-path throughput bench. It
// takes the tag ids of its task and pushes batches of readings through the
// read callback from a few threads of its own, as fast as the callback takes
// them or at a set rate. Each value is the CLOCK_MONOTONIC time of its push
// in nanoseconds, so whoever receives it can tell how old it is.
//
// Settings come from the environment of the gateway process:
//   BENCH_DRV_THREADS  pushing threads (4)
//   BENCH_DRV_BATCHES  batches per thread (20000)
//   BENCH_DRV_BATCH    readings per batch (100)
//   BENCH_DRV_RATE     readings/s over all threads, 0 = flat out (0)
//   BENCH_DRV_GO       a file: until it exists, thread 0 pushes one warm-up
//                      batch (value "-1") every 200 ms and the others wait
//   BENCH_DRV_DONE     a file written once every thread is done:
//                      "pushed <readings> <seconds>"
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dll_interface.h"

#define BENCH_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::atomic<bool> g_stop{false};
std::vector<std::thread> g_threads;
std::thread g_reporter;

int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
}

void SleepNs(int64_t ns) {
  if (ns <= 0) return;
  timespec ts{static_cast<time_t>(ns / 1'000'000'000LL), static_cast<long>(ns % 1'000'000'000LL)};
  nanosleep(&ts, nullptr);
}

long Env(const char* name, long def) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, 10) : def;
}

std::string EnvText(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool Exists(const std::string& path) { return !path.empty() && access(path.c_str(), F_OK) == 0; }

// The ids of the task's tags: every "id":"..." of the JSON text (tag ids of
// this bench carry no escapes).
std::vector<std::string> TagIds(const char* task) {
  std::vector<std::string> ids;
  const std::string t = task ? task : "";
  const std::string key = "\"id\":\"";
  for (size_t at = t.find(key); at != std::string::npos; at = t.find(key, at)) {
    at += key.size();
    size_t end = t.find('"', at);
    if (end == std::string::npos) break;
    std::string id = t.substr(at, end - at);
    if (!id.empty() && id.size() < 100) ids.push_back(std::move(id));
    at = end;
  }
  return ids;
}

void Fill(RecordFiled& r, const std::string& id, char* val) {
  std::memset(r.id, 0, sizeof r.id);
  std::memcpy(r.id, id.data(), id.size());
  r.status = 0xC0;
  r.val = val;
  r.timestamp = static_cast<uint32_t>(time(nullptr));
}

}  // namespace

BENCH_EXPORT void start(const char* task, readCallbackFnc cb) {
  if (!cb || !g_threads.empty()) return;
  auto ids = std::make_shared<std::vector<std::string>>(TagIds(task));
  if (ids->empty()) {
    std::fprintf(stderr, "libBenchDriver: no tags in the task\n");
    return;
  }
  const int threads = static_cast<int>(std::max(1L, Env("BENCH_DRV_THREADS", 4)));
  const long batches = std::max(1L, Env("BENCH_DRV_BATCHES", 20000));
  const int batch = static_cast<int>(std::min(10000L, std::max(1L, Env("BENCH_DRV_BATCH", 100))));
  const long rate = Env("BENCH_DRV_RATE", 0);
  const std::string go = EnvText("BENCH_DRV_GO"), done = EnvText("BENCH_DRV_DONE");
  // Each thread sends one batch every `gap`.
  const int64_t gap = rate > 0 ? static_cast<int64_t>(1e9 * batch * threads / double(rate)) : 0;

  auto pushed = std::make_shared<std::atomic<long>>(0);
  auto started = std::make_shared<std::atomic<int64_t>>(0);
  g_stop = false;
  for (int t = 0; t < threads; ++t) {
    g_threads.emplace_back([=] {
      std::vector<RecordFiled> recs(static_cast<size_t>(batch));
      char val[32];
      // Warm-up until the bench says go.
      while (!g_stop && !go.empty() && !Exists(go)) {
        if (t == 0) {
          std::snprintf(val, sizeof val, "-1");
          for (int i = 0; i < batch; ++i) Fill(recs[i], (*ids)[i % ids->size()], val);
          cb(batch, recs.data());
        }
        SleepNs(200'000'000);
      }
      int64_t expected = 0;
      started->compare_exchange_strong(expected, NowNs());
      int64_t due = NowNs();
      for (long b = 0; b < batches && !g_stop; ++b) {
        if (gap > 0) {
          due += gap;
          SleepNs(due - NowNs());
        }
        std::snprintf(val, sizeof val, "%lld", static_cast<long long>(NowNs()));
        for (int i = 0; i < batch; ++i)
          Fill(recs[i], (*ids)[(static_cast<size_t>(t) * 7919 + static_cast<size_t>(b) * batch + i) % ids->size()],
               val);
        cb(batch, recs.data());
        pushed->fetch_add(batch);
      }
    });
  }
  // Tells the bench how much went in, once every pushing thread is done.
  g_reporter = std::thread([=] {
    for (auto& th : g_threads) th.join();
    const double secs = (NowNs() - started->load()) / 1e9;
    if (done.empty()) return;
    const std::string tmp = done + ".tmp";
    if (FILE* f = std::fopen(tmp.c_str(), "w")) {
      std::fprintf(f, "pushed %ld %.6f\n", pushed->load(), secs);
      std::fclose(f);
      std::rename(tmp.c_str(), done.c_str());
    }
  });
}

BENCH_EXPORT void stop(void) {
  g_stop = true;
  if (g_reporter.joinable()) g_reporter.join();
  g_threads.clear();
}
