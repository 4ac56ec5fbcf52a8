// What the storage benchmarks (rdb_sql, rdb_tsdb) share: the configuration
// database, the batches of records they write, the figures they print, and
// the way a run ends.
//
// A run ends through Main, never through exit(): a fault is thrown, and the
// way out runs every destructor, so the private servers a run started are
// stopped and their folders removed however it ends (a fault, a storage that
// never connects, Ctrl-C or SIGTERM).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "model/model.h"
#include "right/outputs/rdb/rdb.h"
#include "tests/support/configdb.h"
#include "tests/support/stopsignal.h"
#include "utils/sqldb/sqldb.h"

namespace rdbbench {

// Records a batch.
constexpr int kBatch = 1000;

// A fault that ends the run; Main prints it.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using testsupport::stop_signal;

// Throws when a signal has asked the run to end. Called between batches and
// between the steps of a run; threads of the run look at stop_signal instead.
inline void Checkpoint() {
  if (int sig = stop_signal.load()) throw Failure(std::string("stopped by ") + ::strsignal(sig));
}

// Reads "[runs] [batches per run]" (both at least 1; `default_runs` and 20
// when not given); false after printing the usage of `program`.
inline bool RunsAndBatches(int argc, char** argv, const char* program, int default_runs, int& runs, int& batches) {
  runs = argc > 1 ? std::atoi(argv[1]) : default_runs;
  batches = argc > 2 ? std::atoi(argv[2]) : 20;
  if (runs >= 1 && batches >= 1) return true;
  std::fprintf(stderr, "usage: %s [runs=%d] [batches per run=20] (both at least 1)\n", program, default_runs);
  return false;
}

// Runs the benchmark `body` and gives the exit status: 0, or 1 after a fault
// (printed on standard error). SIGINT, SIGTERM and SIGHUP only ask the run to
// end at its next Checkpoint; once everything `body` made is gone, the
// process ends by that signal.
inline int Main(const std::function<void()>& body) {
  testsupport::CatchStopSignals();
  int status = 0;
  try {
    body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    status = 1;
  } catch (...) {
    std::fprintf(stderr, "unknown fault\n");
    status = 1;
  }
  return testsupport::EndByStopSignal(status);
}

// Waits for the storage's first connection: Start returns before it is made
// (it is the first job of the storage's lane), and a write before it fails.
// Throws when `what` is not online within `limit`.
inline void WaitOnline(const right::outputs::rdb::Storage& s, const std::string& what,
                       std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!s.Online()) {
    Checkpoint();
    if (std::chrono::steady_clock::now() >= end)
      throw Failure(what + " storage not connected after " + std::to_string(limit.count()) + " s" +
                    (s.Connecting() ? " (its first connection has not ended)"
                                    : " (its first connection failed; it is tried again every 5 s)"));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The configuration database at `path`: the schema, then `sql`; opened
// read-only. Throws when it cannot be built.
inline std::shared_ptr<utils::sqldb::DB> ConfigDb(const std::string& path, const std::string& sql) {
  std::string err;
  if (!testsupport::BuildConfigDb(path, {testsupport::SchemaSQL(), sql}, &err)) throw Failure("config: " + err);
  return utils::sqldb::DB::OpenReadOnly(path);
}

// Batch `n`: record i is the tag "<device><i % devices>.tag<i>", good, with
// the value n * kBatch + i + 0.25 and the time 1700000000 + n.
inline model::Records Batch(int n, const std::string& device, int devices) {
  model::Records out;
  out.reserve(kBatch);
  for (int i = 0; i < kBatch; ++i)
    out.push_back({device + std::to_string(i % devices) + ".tag" + std::to_string(i), model::QUALITY_GOOD,
                   std::to_string(n * kBatch + i) + ".25", 1700000000 + n});
  return out;
}

struct Figures {
  double min, median, max;
};

inline Figures Summary(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace rdbbench
