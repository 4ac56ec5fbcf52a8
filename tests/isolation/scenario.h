// The gateway as a process under a load that blocks, measured from outside:
// what the isolation benchmark and the isolation process tests share.
//
// A scenario runs one gateway, copied into a folder of its own, on a
// configuration of
//   - the fixture driver library (libfxrw, periodic mode) reporting a new
//     value for each of its tags every 20 ms: "drv.up" and "drv.s1" ...
//     "drv.s80", the same tags in every scenario;
//   - an MQTT link to a private mosquitto whose RealData topic (collection
//     mode) uploads "drv.up": one payload per batch, about 500 per 10 s;
//   - the OPC XML-DA server, polled with GetStatus every 200 ms;
// plus the scenario's load:
//   base        nothing else;
//   script1     one "change" script `Sleep(10000);` on "drv.s1";
//   script80    80 such scripts, on "drv.s1" ... "drv.s80";
//   storages70  70 SQL storages (MySQL, timer mode, every second) on "drv.up"
//               whose server port never accepts a connection.
// Outside the gateway: a mosquitto_sub stamps each payload's arrival, and
// /proc gives the thread count and the resident memory every 200 ms.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/mosquitto.h"

namespace isolation {

// How many threads a gateway may hold above its count at rest, whatever
// blocks: each scenario stalls one kind of component, which holds at most
// its share of the blocking executor (12 at the default cap, the largest
// share), plus a margin for the other kinds' short jobs.
inline constexpr int kExtraThreadsBound = 16;

// The threads of process `pid` now; -1 when it is gone.
int Threads(pid_t pid);
// Its resident memory in kB now; -1 when it is gone.
long RssKb(pid_t pid);
// Its threads' names, counted (for failure messages).
std::string ThreadNames(pid_t pid);

// One OPC XML-DA GetStatus on 127.0.0.1:`port` ("/soap"): the seconds until
// the whole answer came, or -1 when no "200" answer came within `limit`.
double GetStatus(int port, std::chrono::milliseconds limit);

// The `q` quantile of `v` (0..1); no-answers are given as -1 and sort last.
// -1 when the quantile falls on a no-answer, or `v` is empty.
double Quantile(std::vector<double> v, double q);

inline const std::vector<std::string>& ScenarioNames() {
  static const std::vector<std::string> names = {"base", "script1", "script80", "storages70"};
  return names;
}

struct Options {
  std::string scenario;  // one of ScenarioNames()
  // The gateway program; "lib/platform.so" beside it is copied too.
  std::filesystem::path gateway;
  std::filesystem::path driver;  // libfxrw.so
  std::chrono::seconds duration{60};
  std::string topic;     // the RealData topic; unique per gateway on one broker
  std::string clientId;  // the link's client id; likewise
};

struct Sample {
  double t;  // seconds since the gateway started
  int threads;
  long rssKb;
};

struct Result {
  std::string scenario;
  std::string error;  // set when the scenario could not be run
  double duration = 0;
  std::vector<double> payloads;  // arrival of each RealData payload, seconds since the start
  std::vector<double> soap;      // each GetStatus: seconds, or -1 for no answer
  std::vector<Sample> samples;
  bool exited = false;  // the gateway ended during the run
  std::string outputTail;
  std::string threadNames;  // at the end of the run, counted

  // Payloads that arrived in [from, to), per 10 s.
  double RatePer10s(double from, double to) const;
  // Seconds from the start to the first payload; -1 when none came.
  double FirstPayload() const;
  // The fewest threads from 2 s on (where the count rests), and the most.
  int RestThreads() const;
  int PeakThreads() const;
  // The resident memory of the last sample at or before `t`, in MB.
  double RssMbAt(double t) const;
  size_t NoAnswers() const;
};

// Runs one scenario on `broker` for its duration; thread-safe, so several
// scenarios may run at once (give each its own topic and client id).
Result Run(const Options& opt, const testsupport::Mosquitto& broker);

// The table's header and one row for `r`: payloads per 10 s in the windows
// ending at a third of the run and at its end, GetStatus p50/p90 and
// no-answers, threads at rest and the peak, RSS at a third and at the end,
// the first payload's time.
std::string TableHeader(std::chrono::seconds duration);
std::string TableRow(const Result& r);

}  // namespace isolation
