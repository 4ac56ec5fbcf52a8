// The gateway as a process under a load that blocks, measured from outside:
// what the isolation benchmark and the isolation process tests share.
//
// A scenario runs one gateway, copied into a folder of its own, on a
// configuration of
//   - the fixture driver library (libfxrw, periodic mode) reporting a new
//     value for each of its tags every 20 ms: "drv.up" and "drv.s1" ...
//     "drv.s80", the same tags in every scenario;
//   - a calculated tag "calculate.x" = [A]*2 of "drv.up", computed once a
//     second;
//   - an MQTT link to a private mosquitto with two RealData topics
//     (collection mode): the scenario's topic uploads "drv.up", one payload
//     per batch, about 500 per 10 s; the topic "<topic>/rc" uploads
//     "calculate.x", a new value once a second;
//   - the OPC XML-DA server, polled with GetStatus every 200 ms;
// plus the scenario's load (Scenarios() below). "A peer that never accepts"
// is a port whose listener never accept()s and whose queue is full: every
// connect waits for its client's time-out.
// Outside the gateway: a mosquitto_sub stamps each payload's arrival, a
// private SMTP server (aiosmtpd, Maildir) keeps the healthy notifier group's
// mails, and /proc gives the thread count and the resident memory every
// 200 ms.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/mosquitto.h"

namespace isolation {

// How many threads a gateway may hold above its count at rest besides the
// lanes that wait on a peer: the threads that compute, which each kind holds
// at most its share of (12 at the default cap, the largest share), plus a
// margin for the other kinds' short jobs.
inline constexpr int kThreadMargin = 16;

// One scenario: the load beside the healthy components.
struct Scenario {
  std::string name;
  std::string load;  // what it adds to the base configuration
  // The lanes of the load that wait on a peer (a sleep, a connect): a lane
  // runs one job at a time, and a job that waits holds no share, so each
  // of them may hold one thread above the margin.
  int waitingLanes = 0;
  // With the healthy notifier group: an e-mail group whose alarms go to a
  // private SMTP server.
  bool notifier = false;

  // The most threads above the count at rest.
  int ExtraThreadsBound() const { return waitingLanes + kThreadMargin; }
};

// Every scenario, in the order of the benchmark's table:
//   base        nothing else;
//   script1     one "change" script `Sleep(10000);` on "drv.s1";
//   script80    80 such scripts, on "drv.s1" ... "drv.s80";
//   storages70  70 SQL storages (MySQL, timer mode, every second) on
//               "drv.up" whose server never accepts;
//   http12      12 HTTP uploaders (interval 1 s, time-out 5 s) of "drv.up"
//               whose server never accepts: kind-mates of the MQTT topics;
//   collect12   12 HTTP collect channels (every 200 ms, time-out 5000 ms)
//               whose device never accepts: kind-mates of the calculation;
//   notify1     an alarm on "drv.up" raised again every 500 ms, and one
//               e-mail notifier group for it (the healthy group);
//   notify5     the same, and four SMS notifier groups for the alarm whose
//               service never accepts (30 s per request): kind-mates of the
//               healthy group;
//   cpu80       80 "change" scripts on "drv.s1" ... "drv.s80" that compute
//               for 2 s per run (a loop on Date.now()).
const std::vector<Scenario>& Scenarios();
// Its entry; nullptr for an unknown name.
const Scenario* FindScenario(const std::string& name);
std::vector<std::string> ScenarioNames();

// The threads of process `pid` now; -1 when it is gone.
int Threads(pid_t pid);
// Its resident memory in kB now; -1 when it is gone.
long RssKb(pid_t pid);
// Its anonymous resident memory (the heap, stacks; no mapped files) in kB
// now; -1 when it is gone.
long AnonKb(pid_t pid);
// Its threads' names, counted (for failure messages).
std::string ThreadNames(pid_t pid);

// One OPC XML-DA GetStatus on 127.0.0.1:`port` ("/soap"): the seconds until
// the whole answer came, or -1 when no "200" answer came within `limit`.
double GetStatus(int port, std::chrono::milliseconds limit);

// The `q` quantile of `v` (0..1); no-answers are given as -1 and sort last.
// -1 when the quantile falls on a no-answer, or `v` is empty.
double Quantile(std::vector<double> v, double q);

struct Options {
  std::string scenario;  // one of ScenarioNames()
  // The gateway program; "lib/platform.so" beside it is copied too.
  std::filesystem::path gateway;
  std::filesystem::path driver;  // libfxrw.so
  std::chrono::seconds duration{60};
  // The RealData topic of "drv.up" ("<topic>/rc" that of "calculate.x");
  // unique per gateway on one broker.
  std::string topic;
  std::string clientId;  // the link's client id; likewise
  // When set: a line "memory <scenario> <s> s anon <kB> kB rss <kB> kB
  // threads <n>" on standard output this often, for runs of hours.
  std::chrono::seconds trace{0};
  // When given and not 0 (a signal that asked to stop): the run ends early,
  // its duration is the time it ran, and everything it started is stopped.
  const std::atomic<int>* stop = nullptr;
};

struct Sample {
  double t;  // seconds since the gateway started
  int threads;
  long rssKb;
  long anonKb;
};

struct Result {
  std::string scenario;
  std::string error;  // set when the scenario could not be run
  double duration = 0;
  std::vector<double> payloads;  // arrival of each RealData payload, seconds since the start
  // The first arrival of each distinct value of "calculate.x" on "<topic>/rc".
  std::vector<double> calc;
  bool notifier = false;       // the scenario has the healthy notifier group
  std::vector<double> alarms;  // each mail of that group at the SMTP server
  std::vector<double> soap;    // each GetStatus: seconds, or -1 for no answer
  std::vector<Sample> samples;
  bool exited = false;  // the gateway ended during the run
  std::string outputTail;
  std::string threadNames;  // at the end of the run, counted

  // Payloads that arrived in [from, to), per 10 s.
  double RatePer10s(double from, double to) const { return Per10s(payloads, from, to); }
  // Distinct calculated values, likewise.
  double CalcPer10s(double from, double to) const { return Per10s(calc, from, to); }
  // The healthy group's mails, likewise.
  double AlarmsPer10s(double from, double to) const { return Per10s(alarms, from, to); }
  // The times of `at` in [from, to), per 10 s.
  static double Per10s(const std::vector<double>& at, double from, double to);
  // Seconds from the start to the first payload; -1 when none came.
  double FirstPayload() const;
  // The fewest threads from 2 s on (where the count rests), and the most.
  int RestThreads() const;
  int PeakThreads() const;
  // The resident memory of the last sample at or before `t`, in MB.
  double RssMbAt(double t) const;
  // The anonymous memory of the last sample at or before `t`, and the most
  // of the samples in [from, to), in MB; -1 when there is none.
  double AnonMbAt(double t) const;
  double AnonMbPeak(double from, double to) const;
  size_t NoAnswers() const;
};

// Runs one scenario on `broker` for its duration; thread-safe, so several
// scenarios may run at once (give each its own topic and client id).
Result Run(const Options& opt, const testsupport::Mosquitto& broker);

// The table's header and one row for `r`: payloads per 10 s in the windows
// ending at a third of the run and at its end, the distinct calculated
// values and the healthy group's mails likewise ("-" without the group),
// GetStatus p50/p90 and
// no-answers, threads at rest and the peak, RSS at a third and at the end,
// the first payload's time.
std::string TableHeader(std::chrono::seconds duration);
std::string TableRow(const Result& r);
// The anonymous memory of a long run: at 10, 30, 60 and 120 minutes (those
// within the run) and the highest in each hour of it.
std::string MemoryHeader(std::chrono::seconds duration);
std::string MemoryRow(const Result& r);

}  // namespace isolation
