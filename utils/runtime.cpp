#include "utils/runtime.h"

#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "logger/logger.h"
#include "utils/task.h"

namespace utils {
namespace {

using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

thread_local bool t_on_loop = false;
thread_local bool t_on_worker = false;

// The contexts live for the whole process (never destroyed): a timer or a
// socket that outlives StopRuntime, or a static destroyed after the exit
// handler, still refers to a valid context.
struct Runtime {
  boost::asio::io_context loop{1};
  boost::asio::io_context work;
  std::mutex start_stop;  // held through a whole start or stop (joins included)
  std::mutex mu;          // the fields below
  bool running = false;
  bool ever_started = false;
  bool exiting = false;  // the exit handler ran: no lazy start any more
  bool exit_handler = false;
  RuntimeSettings settings;
  std::optional<Guard> loop_guard, work_guard;
  std::vector<std::jthread> threads;
};

Runtime& R() {
  static Runtime* r = new Runtime;
  return *r;
}

// Runs a context until it is stopped; a handler that throws leaves a panic
// record and the context runs on.
void RunContext(boost::asio::io_context& ctx, const char* name) {
  while (!RunGuarded(name, [&] { ctx.run(); })) {
  }
}

bool StartLocked(Runtime& r, const RuntimeSettings& s) {
  if (r.running) return false;
  r.settings = s;
  r.loop.restart();
  r.work.restart();
  r.loop_guard.emplace(r.loop.get_executor());
  r.work_guard.emplace(r.work.get_executor());
  for (int i = 0; i < s.loop_threads; ++i) {
    r.threads.push_back(Go("gw-loop", [&r] {
      t_on_loop = true;
      RunContext(r.loop, "gw-loop");
    }));
  }
  for (int i = 0; i < s.workers; ++i) {
    r.threads.push_back(Go("gw-worker", [&r] {
      t_on_worker = true;
      RunContext(r.work, "gw-worker");
    }));
  }
  r.running = true;
  r.ever_started = true;
  return true;
}

void ExitHandler() {
  {
    std::lock_guard lk(R().mu);
    R().exiting = true;
  }
  StopRuntime();
}

// On the main thread, a thread_local whose destructor stops the runtime:
// exit() runs the calling thread's thread_local destructors before any exit
// handler. So the threads end before libraries that were first used on them
// (OpenSSL through libcurl or the MQTT client) clean up in their own exit
// handlers, which would leave the threads' library state behind.
struct MainThreadExit {
  ~MainThreadExit() { ExitHandler(); }
};

void NoteMainThread() {
  thread_local bool noted = false;
  if (noted) return;
  noted = true;
  if (::gettid() != ::getpid()) return;
  thread_local MainThreadExit guard;
  (void)guard;
}

// The first use starts the runtime; after an explicit stop it stays stopped
// (handlers queue) until StartRuntime.
void EnsureStarted() {
  NoteMainThread();
  Runtime& r = R();
  std::lock_guard lk(r.mu);
  if (r.ever_started || r.exiting) return;
  std::string err;
  RuntimeSettings s = RuntimeSettingsFromEnv(&err);
  if (!err.empty()) logger::Logger("runtime").Warning(err);
  StartLocked(r, s);
  if (!r.exit_handler) {
    r.exit_handler = true;
    std::atexit(ExitHandler);
  }
}

bool ReadCount(const char* var, int& out, std::string* err) {
  const char* v = std::getenv(var);
  if (v == nullptr || *v == '\0') return true;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  if (*end != '\0' || n < 1 || n > 64) {
    if (err) {
      if (!err->empty()) *err += "; ";
      *err += std::string(var) + "=" + v + " is not a thread count from 1 to 64, using " + std::to_string(out);
    }
    return false;
  }
  out = static_cast<int>(n);
  return true;
}

}  // namespace

RuntimeSettings RuntimeSettingsFromEnv(std::string* err) {
  RuntimeSettings s;
  if (err) err->clear();
  ReadCount("GW_LOOP_THREADS", s.loop_threads, err);
  ReadCount("GW_WORKERS", s.workers, err);
  return s;
}

bool StartRuntime(const RuntimeSettings& s) {
  Runtime& r = R();
  std::lock_guard ss(r.start_stop);
  std::lock_guard lk(r.mu);
  RuntimeSettings clean = s;
  if (clean.loop_threads < 1) clean.loop_threads = 1;
  if (clean.workers < 1) clean.workers = 1;
  return StartLocked(r, clean);
}

void StopRuntime() {
  Runtime& r = R();
  if (OnLoopThread() || OnWorkerThread()) {
    // joining itself would never end
    logger::Logger("runtime").Error("the runtime cannot be stopped from one of its own threads");
    return;
  }
  std::lock_guard ss(r.start_stop);
  std::vector<std::jthread> threads;
  {
    std::lock_guard lk(r.mu);
    if (!r.running) return;
    r.loop_guard.reset();
    r.work_guard.reset();
    r.loop.stop();
    r.work.stop();
    threads = std::move(r.threads);
    r.threads.clear();
    r.running = false;
  }
  threads.clear();  // joins, still under start_stop: no restart meanwhile
}

std::optional<RuntimeSettings> RunningRuntime() {
  std::lock_guard lk(R().mu);
  if (!R().running) return std::nullopt;
  return R().settings;
}

boost::asio::io_context& Loop() {
  EnsureStarted();
  return R().loop;
}

void PostWork(std::function<void()> job, std::string name) {
  EnsureStarted();
  boost::asio::post(R().work, [job = std::move(job), name = std::move(name)] { RunGuarded(name, job); });
}

boost::asio::io_context::executor_type WorkExecutor() {
  EnsureStarted();
  return R().work.get_executor();
}

bool OnLoopThread() { return t_on_loop; }
bool OnWorkerThread() { return t_on_worker; }

}  // namespace utils
