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
// - Work that blocks goes to the blocking executor (the worker pool): a core
//   of threads (two by default, GW_WORKERS) shared by the whole process
//   (PostWork, or RunOn::Workers for a periodic body or a timer). When every
//   thread is busy and a job has waited a few milliseconds, one more thread
//   starts, up to GW_WORKERS_MAX (64); a thread beyond the core that finds no
//   job for ten seconds ends. So a job stalled on a dead peer holds one thread
//   and never the others' work; at rest the count is the core again.
// - A component that blocks runs its jobs in its own serial lane
//   (utils/lane.h): one job at a time, in order, on that executor. A storage
//   whose database never answers holds at most its own lane's thread.
//   A job may block for a while but not forever; a component that waits on a
//   channel for its whole life keeps its own long-lived task instead.
// - A connection's handlers run on its own strand (make_strand(Loop())), so
//   they run in order and never at once, whatever the number of loop threads.
// - A bus subscriber whose function only hands values over (to a strand, a
//   queue, a job on the pool) subscribes with eventbus::Posted: it is called
//   on the loop (or the executor it names) and costs no thread.
// - Threads never grow with tags, devices, points, connections or timers: the
//   count is fixed by these settings and by the configured inputs, outputs and
//   links.
//
// The gateway starts the runtime before its units (StartRuntime). Tests and
// tools need no set-up: the first use starts it with the settings from the
// environment, and the threads are joined when the process exits normally.
#pragma once

#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace utils {

struct RuntimeSettings {
  int loop_threads = 1;
  int workers = 2;       // the blocking executor's core
  int max_workers = 64;  // its cap while jobs wait (never below `workers`)
  // A job that waited this long with every thread busy starts one more thread.
  std::chrono::milliseconds grow_after{5};
  // A thread beyond the core that found no job for this long ends.
  std::chrono::milliseconds idle_end{10000};
};

// GW_LOOP_THREADS and GW_WORKERS (whole numbers 1..64) and GW_WORKERS_MAX
// (1..1024); a missing variable keeps the default, a bad one keeps it too
// and leaves its text in `err`.
RuntimeSettings RuntimeSettingsFromEnv(std::string* err = nullptr);

// Starts the loop and worker threads; false (and nothing changes) when they
// already run.
bool StartRuntime(const RuntimeSettings& s);
// Stops the loop and the pool and joins their threads (a running handler or
// job is waited for). Handlers not yet run stay queued and run after a later
// StartRuntime; nothing restarts the runtime lazily after a stop. For tests
// and orderly exits; never from a thread of the runtime itself.
void StopRuntime();
// The settings of the running runtime (empty when it does not run).
std::optional<RuntimeSettings> RunningRuntime();

// The loop (started with RuntimeSettingsFromEnv() on first use).
boost::asio::io_context& Loop();
namespace detail {
boost::asio::io_context& WorkContext();
// The executor's accounting: a job is queued, begins, ends.
void WorkQueued();
struct WorkBusy {
  WorkBusy();
  ~WorkBusy();
  WorkBusy(const WorkBusy&) = delete;
  WorkBusy& operator=(const WorkBusy&) = delete;
};
}  // namespace detail

// The blocking executor as an Asio executor: what it runs is counted, so the
// executor knows when every thread is busy. A strand of it is a serial lane
// (utils/lane.h); a bus subscription may be delivered there. A handler that
// throws leaves a panic record named "gw-worker".
class WorkExecutorType {
 public:
  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
    return detail::WorkContext();
  }
  static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
    return boost::asio::execution::blocking.never;
  }
  WorkExecutorType require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }
  template <class F>
  void execute(F&& f) const {
    boost::asio::io_context& ctx = detail::WorkContext();
    detail::WorkQueued();
    boost::asio::post(ctx, [f = std::decay_t<F>(std::forward<F>(f))]() mutable {
      detail::WorkBusy busy;
      f();
    });
  }
  friend bool operator==(const WorkExecutorType&, const WorkExecutorType&) noexcept { return true; }
  friend bool operator!=(const WorkExecutorType&, const WorkExecutorType&) noexcept { return false; }
};

// Runs `job` on the blocking executor; an exception leaves a panic record
// named `name`.
void PostWork(std::function<void()> job, std::string name = "work");
// The blocking executor (started on first use).
WorkExecutorType WorkExecutor();
// Threads of the blocking executor now (the core plus those started while
// jobs waited).
int WorkerThreads();
// True on a thread of the loop / of the blocking executor.
bool OnLoopThread();
bool OnWorkerThread();

}  // namespace utils
