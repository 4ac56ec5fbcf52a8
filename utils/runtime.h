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
// - Work that blocks goes to the worker pool: a few fixed threads (two by
//   default, GW_WORKERS) shared by the whole process (PostWork, or
//   RunOn::Workers for a periodic body or a timer). A job on the pool may block
//   for a while but not forever; a component that waits on a channel for its
//   whole life keeps its own long-lived task instead.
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

#include <boost/asio/io_context.hpp>
#include <functional>
#include <optional>
#include <string>

namespace utils {

struct RuntimeSettings {
  int loop_threads = 1;
  int workers = 2;
};

// GW_LOOP_THREADS and GW_WORKERS (whole numbers 1..64); a missing variable
// keeps the default, a bad one keeps it too and leaves its text in `err`.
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
// Runs `job` on the worker pool; an exception leaves a panic record named
// `name`.
void PostWork(std::function<void()> job, std::string name = "work");
// The worker pool as an executor (started on first use), for handlers that
// may block for a while and must run in order: a strand of it, or a bus
// subscription delivered there. A handler that throws leaves a panic record
// named "gw-worker".
boost::asio::io_context::executor_type WorkExecutor();
// True on a thread of the loop / of the worker pool.
bool OnLoopThread();
bool OnWorkerThread();

}  // namespace utils
