// Device-status check figures: 100 devices with 100 cached tags each (10k
// tags); batches of 100 changed records, one per device, half of the devices
// with only an Error record in the batch and no Good tag in the cache, so
// the cache fallback walks all their cached records. Time per batch of the
// check alone (one thread), real cache and buses.
#include <chrono>
#include <cstdio>
#include <string>

#include "left/handlers/system/system.h"
#include "leftcache/leftcache.h"

using Clock = std::chrono::steady_clock;

// `goodTail`: the devices without a Good record in the batch still have one
// Good cached tag, registered last (the fallback walks all their tags and
// finds it) or none at all (offline).
double Run(const std::string& prefix, bool goodTail) {
  constexpr int kDevices = 100, kTags = 100, kBatches = 2000;
  for (int d = 0; d < kDevices; ++d) {
    model::Records all;
    for (int t = 0; t < kTags; ++t) {
      std::string id = prefix + std::to_string(d) + ".t" + std::to_string(t);
      leftcache::structure::InsertTag({id, "Modbus", prefix + std::to_string(d), model::AV});
      bool good = d % 2 == 0 || (goodTail && t == kTags - 1);
      all.push_back({id, good ? model::QUALITY_GOOD : model::QUALITY_BAD, "1", 1});
    }
    leftcache::cache::InsertCache(all);
  }
  auto batch = [&](int n) {
    model::Records b;
    for (int d = 0; d < kDevices; ++d) {
      b.push_back({prefix + std::to_string(d) + ".t" + std::to_string(n % (kTags - 1)),
                   d % 2 ? model::QUALITY_BAD : model::QUALITY_GOOD, std::to_string(n), n});
    }
    return b;
  };
  for (int i = 0; i < 50; ++i) left::handlers::system::subDataHandler(batch(i), i);  // warm up
  std::vector<model::Records> batches;
  for (int i = 0; i < kBatches; ++i) batches.push_back(batch(i));
  auto t0 = Clock::now();
  for (int i = 0; i < kBatches; ++i) left::handlers::system::subDataHandler(batches[i], i);
  double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kBatches;
  std::printf(
      "device-status check: %d devices, %d cached tags, batches of %d records, half of the devices without Good "
      "(%s): %.1f us per batch\n",
      kDevices, kDevices * kTags, kDevices, goodTail ? "a Good cached tag found last" : "none cached: offline", us);
  return us;
}

int main() {
  Run("bo", false);
  Run("bg", true);
  return 0;
}
