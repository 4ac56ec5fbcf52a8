#include "utils/runtime.h"

#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdlib>
#include <list>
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
  std::vector<std::jthread> threads;  // the loop's and the core workers'

  // The blocking executor's accounting. `waiting` counts jobs posted and not
  // yet begun, `busy` threads inside a job, `workers` its threads now.
  std::atomic<int> waiting{0}, busy{0}, workers{0};
  std::atomic<int64_t> last_begin{0};  // steady clock, ns: a job last began
  // Threads started while jobs waited; each sets its flag as it ends, and the
  // loop joins it (guarded by `mu`).
  struct Extra {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Extra> extras;
  // The watch on the loop that starts a thread while jobs wait.
  std::atomic<bool> watching{false};
  std::optional<boost::asio::steady_timer> watch;  // made on first use, under `mu`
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

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void ArmWatch();

// Joins the threads beyond the core that have ended (on the loop).
void ReapExtras() {
  Runtime& r = R();
  std::list<Runtime::Extra> ended;
  {
    std::lock_guard lk(r.mu);
    for (auto it = r.extras.begin(); it != r.extras.end();) {
      auto next = std::next(it);
      if (it->done->load()) ended.splice(ended.end(), r.extras, it);
      it = next;
    }
  }
  ended.clear();  // joins: each has only its last instructions left
}

// A thread beyond the core: runs jobs until it finds none for `idle_end`.
void ExtraWorker(std::chrono::milliseconds idle_end, std::shared_ptr<std::atomic<bool>> done) {
  Runtime& r = R();
  t_on_worker = true;
  for (;;) {
    std::size_t ran = 1;
    RunGuarded("gw-worker", [&] { ran = r.work.run_one_for(idle_end); });
    if (ran == 0) break;  // idle, or the executor stopped
  }
  r.workers.fetch_sub(1);
  // A job posted while this thread decided to end may have counted on it.
  if (r.waiting.load() > 0) ArmWatch();
  done->store(true);
  boost::asio::post(r.loop, ReapExtras);
}

// Starts one more worker while jobs wait and every thread is busy.
void Grow() {
  Runtime& r = R();
  std::lock_guard lk(r.mu);
  if (!r.running || r.workers.load() >= r.settings.max_workers) return;
  r.workers.fetch_add(1);
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto idle_end = r.settings.idle_end;
  r.extras.push_back(Runtime::Extra{Go("gw-worker", [idle_end, done] { ExtraWorker(idle_end, done); }), done});
}

// Runs on the loop while jobs may be waiting: a job that waited `grow_after`
// with every thread busy starts a thread; the watch ends when nothing waits.
void OnWatch() {
  Runtime& r = R();
  if (r.waiting.load() == 0) {
    r.watching.store(false);
    // a job posted just now saw `watching` still set
    if (r.waiting.load() == 0 || r.watching.exchange(true)) return;
  }
  std::chrono::milliseconds grow_after;
  {
    std::lock_guard lk(r.mu);
    grow_after = r.settings.grow_after;
  }
  const int64_t idle_for = NowNs() - r.last_begin.load();
  if (r.busy.load() >= r.workers.load() && idle_for >= std::chrono::nanoseconds(grow_after).count()) Grow();
  std::lock_guard lk(r.mu);
  r.watch->expires_after(grow_after);
  r.watch->async_wait([](const boost::system::error_code& ec) {
    if (ec) {
      R().watching.store(false);
      return;
    }
    OnWatch();
  });
}

void ArmWatch() {
  Runtime& r = R();
  if (r.watching.exchange(true)) return;
  {
    std::lock_guard lk(r.mu);
    if (!r.watch) r.watch.emplace(r.loop);
  }
  boost::asio::post(r.loop, OnWatch);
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
  r.workers.store(s.workers);
  r.busy.store(0);
  r.watching.store(false);
  for (int i = 0; i < s.workers; ++i) {
    r.threads.push_back(Go("gw-worker", [&r] {
      t_on_worker = true;
      RunContext(r.work, "gw-worker");
    }));
  }
  r.running = true;
  r.ever_started = true;
  // jobs queued while the runtime was stopped
  if (r.waiting.load() > 0) {
    r.watching.store(true);
    if (!r.watch) r.watch.emplace(r.loop);
    boost::asio::post(r.loop, OnWatch);
  }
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

bool ReadCount(const char* var, int& out, std::string* err, long most = 64) {
  const char* v = std::getenv(var);
  if (v == nullptr || *v == '\0') return true;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  if (*end != '\0' || n < 1 || n > most) {
    if (err) {
      if (!err->empty()) *err += "; ";
      *err += std::string(var) + "=" + v + " is not a thread count from 1 to " + std::to_string(most) + ", using " +
              std::to_string(out);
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
  ReadCount("GW_WORKERS_MAX", s.max_workers, err, 1024);
  if (s.max_workers < s.workers) s.max_workers = s.workers;
  return s;
}

bool StartRuntime(const RuntimeSettings& s) {
  Runtime& r = R();
  std::lock_guard ss(r.start_stop);
  std::lock_guard lk(r.mu);
  RuntimeSettings clean = s;
  if (clean.loop_threads < 1) clean.loop_threads = 1;
  if (clean.workers < 1) clean.workers = 1;
  if (clean.max_workers < clean.workers) clean.max_workers = clean.workers;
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
    for (auto& e : r.extras) threads.push_back(std::move(e.thread));
    r.extras.clear();
    r.running = false;
    if (r.watch) r.watch->cancel();
  }
  threads.clear();  // joins, still under start_stop: no restart meanwhile
  r.watching.store(false);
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

namespace detail {

boost::asio::io_context& WorkContext() {
  EnsureStarted();
  return R().work;
}

void WorkQueued() {
  Runtime& r = R();
  const int waiting = r.waiting.fetch_add(1) + 1;
  if (r.busy.load() + waiting > r.workers.load()) ArmWatch();
}

WorkBusy::WorkBusy() {
  Runtime& r = R();
  r.busy.fetch_add(1);
  r.waiting.fetch_sub(1);
  r.last_begin.store(NowNs());
}

WorkBusy::~WorkBusy() { R().busy.fetch_sub(1); }

}  // namespace detail

void PostWork(std::function<void()> job, std::string name) {
  WorkExecutor().execute([job = std::move(job), name = std::move(name)] { RunGuarded(name, job); });
}

WorkExecutorType WorkExecutor() {
  EnsureStarted();
  return WorkExecutorType();
}

int WorkerThreads() { return R().workers.load(); }

bool OnLoopThread() { return t_on_loop; }
bool OnWorkerThread() { return t_on_worker; }

}  // namespace utils
