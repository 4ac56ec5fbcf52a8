// The runtime: one event loop and one worker pool for the whole process.
//
// How work is placed (read this before adding a socket, a timer or a task):
//
// - The loop is a Boost.Asio io_context run by a few fixed threads (one by
//   default, GW_LOOP_THREADS). Every socket (TCP servers and clients, UDP
//   multicast, HTTP/WebSocket) and every timer lives on it: utils::Every and
//   utils::Timer are steady_timers on the loop, never a thread each.
// - A handler on the loop never blocks: no file sync, database call, script,
//   libcurl request, driver-library call, channel send or lock held by one of
//   those. It starts the next asynchronous operation and returns.
// - Work that blocks goes to the blocking executor (the worker pool), always
//   through a serial lane (utils/lane.h): one component's jobs (a storage, a
//   KNX channel, an MQTT topic, a script row, a SOAP connection) run one at
//   a time, in order. A periodic body or a timer that may block runs on a
//   lane of its own (Every/Timer given a Kind) or on its component's lane.
//   Nothing reaches the executor without a lane.
// - The executor has a core of threads (two by default, GW_WORKERS) shared by
//   the whole process. When every thread is busy and a lane that may run has
//   waited a few milliseconds for a turn (however many other jobs begin
//   meanwhile), one more thread starts, up to GW_WORKERS_MAX (256, a safety
//   cap); a thread beyond the core ends once the executor has not been short
//   of threads for ten seconds. A thread that cannot be started (out of
//   memory, the system's limit) leaves an ERROR and is tried again on the
//   next watch. At the cap the lanes wait for a thread in turn, and an ERROR
//   a minute names the kinds that wait.
// - The executor is fair. It serves lanes in turn, not jobs in arrival
//   order: a lane with ten thousand waiting jobs runs one and goes to the
//   back, like a lane with one. And each kind of component holds at most its
//   share of the threads that compute; a lane of a kind at its share waits
//   for the next place its kind frees, in turn, while the other kinds go on.
//   The shares (from a cap of 64 up; scaled down below it, at least one
//   each):
//     Scripts  12  timer, cron and change runs of the script handler
//     Storage  12  SQL, InfluxDB and Redis storages, the series cache
//     Polling   8  polling inputs (HTTP, SQL, calculations, MQTT client)
//     Knx       6  KNX channels
//     Notifier  4  alarm notifier groups
//     Server    8  requests to northbound servers (SOAP, IEC 104, live view)
//     Uplink    8  MQTT links and topics, HTTP uploaders
//     Core      8  the gateway's own work (alarm store, system checks,
//                  write results, malloc trim, cron passes)
//   Shares, the defaults and those set in RuntimeSettings alike, are cut
//   from the largest down until any seven of them add up to less than the
//   cap, so whichever kind is at its share the others still find a thread;
//   a GW_WORKERS_MAX below 8 cannot give that and is refused.
// - A thread that waits on a peer holds no place of its kind's share, as a
//   Go thread blocked in a system call hands its processor on. The watch
//   (on the loop, while any lane waits for a turn) looks at each job that
//   has run for `wait_look` (50 ms) and reads how long its thread has run
//   on a CPU or waited in a run queue for one since the last look (the
//   thread's /proc/self/task/<tid>/schedstat, or its CPU clock where that
//   cannot be read). A job that was busy less than a quarter of that time (a
//   sixteenth by the CPU clock alone) and sleeps now (its
//   /proc/self/task/<tid>/stat; a thread in a run queue is never taken for
//   one; where the state cannot be read, a sixteenth decides alone) is
//   waiting (in a socket, a database client, libcurl, a script's Sleep, a
//   driver library): its place goes to the next lane of its kind, and the
//   executor grows for it. A job seen busy again takes a place again. The
//   files are there on every kernel the boards run (3.10 on); they are
//   opened for a look and closed after it, so a thread holds no descriptor,
//   and a file that cannot be opened (the thread just ended, no descriptor
//   left) leaves that look to the CPU clock, never to a guess. No call site
//   marks anything, so blocking inside a library is caught too. A job that
//   computes keeps its place: eighty change scripts that each compute for
//   seconds hold the Scripts share, no more. Threads that wait are bounded
//   by the lanes whose peer waits (a lane runs one job at a time), and the
//   lanes by the configured components, never by tags, values or
//   connections.
// - A component keeps its backlog in its own lane, bounded where a peer, a
//   tag or a script drives it (a lane given a backlog drops its oldest
//   waiting job and tells its owner). A job may block for a while but not
//   forever; a component that waits on a channel for its whole life keeps
//   its own long-lived task instead.
// - A connection's handlers run on its own strand (make_strand(Loop())), so
//   they run in order and never at once, whatever the number of loop threads.
// - A bus subscriber whose function only hands values over (to a strand, a
//   queue, a job on the pool) subscribes with eventbus::Posted: it is called
//   on the loop (or the executor it names) and costs no thread.
// - Threads never grow with tags, devices, points, connections or timers: the
//   count is fixed by these settings and by the configured inputs, outputs and
//   links.
//
// The long-lived tasks the process can have (names as /proc shows them; the
// footprint bench prints them). Nothing else holds a thread at rest:
// - "gw-loop" (GW_LOOP_THREADS) and "gw-worker" (GW_WORKERS, more only while
//   jobs wait, see above); the main thread.
// - The collector's "read pipeline" and "write pipeline", one each.
// - Per configured unit, fixed by its rows: the monitor driver library's own
//   threads (one per serial line, one timer); "knx recv <group>" per KNX
//   channel; "iSolarCloud" per cloud channel; "mssql read <name>" per SQL
//   Server input; "jsStart" per "start" script while it runs; "alarm
//   store" (the alarm history writer); per MQTT link its client's worker
//   and the MQTT library's own two, and "mqtt-write-result" per write-result
//   topic; per output driver library up to three bus delivery tasks
//   ("outputs-read", "outputs-cov", "outputs-alarm").
// - For a moment only: "mqtt-restart" while a restart command runs.
//
// The gateway starts the runtime before its units (StartRuntime). Tests and
// tools need no set-up: the first use starts it with the settings from the
// environment, and the threads are joined when the process exits normally.
#pragma once

#include <array>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace utils {

// The kinds of component that run blocking work, each with its share of the
// executor's threads (see above).
enum class Kind : int { Scripts, Storage, Polling, Knx, Notifier, Server, Uplink, Core };
inline constexpr int kKinds = 8;
const char* KindName(Kind k);

struct RuntimeSettings {
  int loop_threads = 1;
  int workers = 2;        // the blocking executor's core
  int max_workers = 256;  // its cap while jobs wait (never below `workers`)
  // A lane that waited this long for a turn with every thread busy starts one
  // more thread; the watch looks this often while lanes wait.
  std::chrono::milliseconds grow_after{5};
  // A running job is looked at this often: one that was busy (on a CPU or
  // in a run queue) less than a quarter of the time waits on a peer and
  // holds no place of its kind's share.
  std::chrono::milliseconds wait_look{50};
  // A thread beyond the core ends once the executor has not been short of
  // threads for this long.
  std::chrono::milliseconds idle_end{10000};
  // The most threads that compute each kind holds at once, by Kind; 0 takes
  // the default share (scaled to `max_workers` below 64).
  std::array<int, kKinds> shares{};
};

// The shares under `s`, by Kind: each its own number or the default, cut
// until any seven add up to less than the cap (1 each below a cap of 8).
std::array<int, kKinds> Shares(const RuntimeSettings& s);
int ShareOf(const RuntimeSettings& s, Kind k);

// GW_LOOP_THREADS and GW_WORKERS (whole numbers 1..64) and GW_WORKERS_MAX
// (8..1024); a missing variable keeps the default, a bad one keeps it too
// and leaves its text in `err`.
RuntimeSettings RuntimeSettingsFromEnv(std::string* err = nullptr);

// Starts the loop and worker threads; false (and nothing changes) when they
// already run.
bool StartRuntime(const RuntimeSettings& s);
// Stops the loop and the pool and joins their threads (a running handler or
// job is waited for). Handlers and jobs not yet run stay queued and run after
// a later StartRuntime; nothing restarts the runtime lazily after a stop. For
// tests and orderly exits; never from a thread of the runtime itself.
void StopRuntime();
// The settings of the running runtime (empty when it does not run).
std::optional<RuntimeSettings> RunningRuntime();

// The loop (started with RuntimeSettingsFromEnv() on first use).
boost::asio::io_context& Loop();

namespace detail {

// A job of the executor: any callable, moved in, called once.
class Job {
 public:
  Job() = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Job>>>
  Job(F&& f) : p_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}
  Job(Job&&) noexcept = default;
  Job& operator=(Job&&) noexcept = default;
  void operator()() { p_->Run(); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void Run() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F&& f) : f(std::move(f)) {}
    explicit Impl(const F& f) : f(f) {}
    void Run() override { f(); }
    F f;
  };
  std::unique_ptr<Base> p_;
};

// A lane's place in the executor (utils/lane.h holds one).
struct LaneState;
std::shared_ptr<LaneState> NewLane(std::shared_ptr<const std::string> name, Kind kind, size_t backlog);
// Queues `job` on the lane; true when the lane's backlog was full and its
// oldest waiting job was dropped for it. A job to `keep` is never dropped
// and takes no place in the backlog.
bool Enqueue(const std::shared_ptr<LaneState>& lane, Job job, bool keep = false);
// True on a thread running one of the lane's jobs.
bool RunningOn(const LaneState* lane);
// The context the lanes' executors name (the executor's own, never run).
boost::asio::execution_context& WorkContext();

// Tests: the next `n` thread starts of the executor fail as if the system
// refused them.
void FailWorkerStarts(int n);
// Threads of a kind inside a job that holds a place of its share now.
int RunningOfKind(Kind k);
// Tests: the folder the watch reads the threads' schedstat and stat from,
// each in the folder of its thread id ("" brings back /proc/self/task).
void ReadThreadsFrom(std::string folder);

}  // namespace detail

// A lane as an Asio executor: what it is given runs as one of the lane's
// jobs. A handler that throws leaves a panic record named "gw-worker".
class LaneExecutor {
 public:
  explicit LaneExecutor(std::shared_ptr<detail::LaneState> lane) : lane_(std::move(lane)) {}
  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
    return detail::WorkContext();
  }
  static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
    return boost::asio::execution::blocking.never;
  }
  LaneExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }
  template <class F>
  void execute(F&& f) const {
    detail::Enqueue(lane_, detail::Job(std::forward<F>(f)));
  }
  friend bool operator==(const LaneExecutor& a, const LaneExecutor& b) noexcept { return a.lane_ == b.lane_; }
  friend bool operator!=(const LaneExecutor& a, const LaneExecutor& b) noexcept { return a.lane_ != b.lane_; }

 private:
  std::shared_ptr<detail::LaneState> lane_;
};

// Threads of the blocking executor now (the core plus those started while
// jobs waited).
int WorkerThreads();
// True on a thread of the loop / of the blocking executor.
bool OnLoopThread();
bool OnWorkerThread();

}  // namespace utils
