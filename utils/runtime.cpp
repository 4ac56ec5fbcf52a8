#include "utils/runtime.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "logger/logger.h"
#include "logger/ratelimit.h"
#include "utils/task.h"

namespace utils {

namespace detail {

// A lane's jobs and its place in the executor, guarded by the executor's
// mutex.
struct LaneState {
  struct Waiting {
    Job job;
    bool keep;
  };
  LaneState(std::shared_ptr<const std::string> n, Kind k, size_t b) : name(std::move(n)), kind(k), backlog(b) {}
  const std::shared_ptr<const std::string> name;
  const Kind kind;
  const size_t backlog;  // 0: no bound
  std::deque<Waiting> jobs;
  size_t droppable = 0;     // jobs waiting that a full backlog may drop
  bool scheduled = false;   // in its kind's turn list, or running a job
  int64_t ready_since = 0;  // steady clock, ns: it joined its kind's turn list
};

}  // namespace detail

namespace {

using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
using detail::LaneState;

thread_local bool t_on_loop = false;
thread_local bool t_on_worker = false;
thread_local const LaneState* t_lane = nullptr;

// The default shares, by Kind (see runtime.h): as they are from a cap of 64
// threads up, scaled down below it.
constexpr std::array<int, kKinds> kDefaultShares{12, 12, 8, 6, 4, 8, 8, 8};
constexpr int kSharesFullAt = 64;
// The most threads one look of the watch starts.
constexpr int kGrowPerLook = 4;

// Where the watch reads each thread's scheduler statistics and state: the
// folder of the thread's id under it. /proc/self/task/<tid>/ is there on
// every kernel the boards run; /proc/thread-self only from 3.17 on, and only
// for the calling thread.
constexpr const char* kTaskFolder = "/proc/self/task";

// A thread of the executor, as the watch sees it (guarded by `xmu`). The
// watch opens the thread's /proc files for each look and closes them at
// once: a thread holds no descriptor, whatever the number of threads.
struct Slot {
  pid_t tid = 0;    // its thread id, recorded by the thread itself
  clockid_t cpu{};  // its CPU clock (the fallback where schedstat cannot be read)
  bool has_cpu = false;
  const LaneState* lane = nullptr;  // the lane of the job it runs, or none
  bool counted = false;             // the job holds a place of its kind's share
  int64_t look_wall = 0;            // steady clock, ns, at the last look (0: none yet)
  int64_t look_busy = 0;            // time it ran or wanted to run, ns, then
  bool look_sched = false;          // that time came from schedstat (else the CPU clock)
};

// The contexts live for the whole process (never destroyed): a timer or a
// socket that outlives StopRuntime, or a static destroyed after the exit
// handler, still refers to a valid context.
struct Runtime {
  boost::asio::io_context loop{1};
  boost::asio::execution_context work;  // named by the lanes' executors
  std::mutex start_stop;                // held through a whole start or stop (joins included)
  std::mutex mu;                        // the fields below up to the executor's
  bool running = false;
  bool ever_started = false;
  bool exiting = false;  // the exit handler ran: no lazy start any more
  bool exit_handler = false;
  RuntimeSettings settings;
  std::optional<Guard> loop_guard;
  std::vector<std::jthread> threads;  // the loop's and the core workers'

  // The blocking executor, guarded by `xmu`. Each kind has its lanes that
  // wait for a turn, in order, and the count of its threads inside a job.
  struct KindTurns {
    std::deque<std::shared_ptr<LaneState>> ready;
    int running = 0;
    int share = 1;
  };
  std::mutex xmu;
  std::condition_variable xcv;
  std::array<KindTurns, kKinds> kinds;
  int next_kind = 0;    // where the next look for a lane starts
  int idle = 0;         // threads waiting for a job
  int busy = 0;         // threads inside a job
  bool xstop = true;    // the workers end (the runtime stops or never ran)
  int fail_starts = 0;  // tests: thread starts to fail
  // Threads started while jobs waited; each sets its flag as it ends, and the
  // loop joins it.
  struct Extra {
    std::jthread thread;
    std::shared_ptr<bool> done;
  };
  std::list<Extra> extras;

  std::vector<Slot*> slots;               // every thread of the executor
  std::string task_folder = kTaskFolder;  // tests point it elsewhere

  std::atomic<int> workers{0};  // threads of the executor now
  // steady clock, ns: jobs last waited with every thread busy
  std::atomic<int64_t> last_saturated{0};
  // The watch on the loop that starts a thread while jobs wait.
  std::atomic<bool> watching{false};
  std::optional<boost::asio::steady_timer> watch;  // made on first use, under `mu`
  logger::RateLimited grow_failed{std::chrono::minutes(1)};
  logger::RateLimited at_cap{std::chrono::minutes(1)};
};

Runtime& R() {
  static Runtime* r = new Runtime;
  return *r;
}

const logger::Logger& Log() {
  static const logger::Logger log("runtime");
  return log;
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

// A lane whose kind is below its share waits for a turn (under `xmu`).
bool HasRunnable(const Runtime& r) {
  for (const auto& k : r.kinds)
    if (!k.ready.empty() && k.running < k.share) return true;
  return false;
}

// Any lane waits for a turn, its kind at its share or not (under `xmu`).
bool HasReady(const Runtime& r) {
  for (const auto& k : r.kinds)
    if (!k.ready.empty()) return true;
  return false;
}

// The next lane to serve: kinds in turn, and within a kind its lanes in
// turn; none while every kind with waiting lanes is at its share.
std::shared_ptr<LaneState> Pick(Runtime& r) {
  for (int i = 0; i < kKinds; ++i) {
    const int k = (r.next_kind + i) % kKinds;
    auto& turns = r.kinds[k];
    if (turns.ready.empty() || turns.running >= turns.share) continue;
    auto lane = std::move(turns.ready.front());
    turns.ready.pop_front();
    r.next_kind = (k + 1) % kKinds;
    return lane;
  }
  return nullptr;
}

// Reads the start of the thread's `file` (in its folder under `folder`)
// into `buf`, ended by a NUL. False when it cannot be read: a kernel without
// that file, a thread that has ended, no descriptor left, a folder that is
// not there.
bool ReadTaskFile(const std::string& folder, pid_t tid, const char* file, char* buf, size_t size) {
  char path[PATH_MAX];
  const int len = std::snprintf(path, sizeof path, "%s/%d/%s", folder.c_str(), static_cast<int>(tid), file);
  if (len < 0 || static_cast<size_t>(len) >= sizeof path) return false;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n;
  do {
    n = ::read(fd, buf, size - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  return true;
}

// The time a thread has run on a CPU or waited in a run queue for one, in
// ns, from its schedstat; -1 when that cannot be read.
int64_t SchedBusyNs(const std::string& folder, const Slot& slot) {
  char buf[96];
  if (!ReadTaskFile(folder, slot.tid, "schedstat", buf, sizeof buf)) return -1;
  unsigned long long on_cpu = 0, queued = 0;
  if (std::sscanf(buf, "%llu %llu", &on_cpu, &queued) != 2) return -1;
  return static_cast<int64_t>(on_cpu + queued);
}

// The thread's CPU time alone, in ns; -1 when it cannot be read.
int64_t CpuNs(const Slot& slot) {
  timespec ts;
  if (!slot.has_cpu || ::clock_gettime(slot.cpu, &ts) != 0) return -1;
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// What a thread does now, by its stat: sleeps (in a system call or a page
// fault), or is awake (runs, or waits in a run queue for a CPU).
enum class State { Unread, Sleeps, Awake };

State StateOf(const std::string& folder, const Slot& slot) {
  char buf[128];
  if (!ReadTaskFile(folder, slot.tid, "stat", buf, sizeof buf)) return State::Unread;
  const char* paren = std::strrchr(buf, ')');  // after the name, which may hold anything
  if (paren == nullptr || paren[1] != ' ' || paren[2] == '\0') return State::Unread;
  return paren[2] == 'S' || paren[2] == 'D' ? State::Sleeps : State::Awake;
}

// Looks at the threads inside a job (under `xmu`). A job that has neither
// run nor waited for a CPU most of the time since the last look waits on a
// peer (a socket, a database client, libcurl, a sleep, a driver library):
// it gives its kind's place back, as a Go thread in a system call hands its
// processor on. One that runs again takes a place again. True when a place
// was freed.
bool LookAtJobs(Runtime& r, int64_t now, int64_t every_ns) {
  bool freed = false;
  for (Slot* slot : r.slots) {
    if (slot->lane == nullptr) continue;
    if (slot->look_wall != 0 && now - slot->look_wall < every_ns) continue;
    int64_t busy = SchedBusyNs(r.task_folder, *slot);
    const bool sched = busy >= 0;
    if (!sched) busy = CpuNs(*slot);
    if (busy < 0) continue;
    const int64_t wall = now - slot->look_wall;
    const int64_t ran = busy - slot->look_busy;
    // (times from two sources do not subtract: a change starts afresh)
    const bool first = slot->look_wall == 0 || slot->look_sched != sched;
    slot->look_wall = now;
    slot->look_busy = busy;
    slot->look_sched = sched;
    if (first) continue;
    // With schedstat a thread that computes is busy nearly all the time,
    // however many threads share the CPUs; its CPU time alone may be a small
    // part of it on a loaded board. A wait for a CPU is counted only once
    // the thread runs again: one that is awake now is never taken for
    // waiting. Where its state cannot be read, a sixteenth of the time
    // decides alone, as by the CPU clock.
    const bool idle = sched ? ran * 4 < wall : ran * 16 < wall;
    auto& turns = r.kinds[static_cast<int>(slot->lane->kind)];
    if (slot->counted && idle) {
      const State state = StateOf(r.task_folder, *slot);
      if (state == State::Sleeps || (state == State::Unread && ran * 16 < wall)) {
        slot->counted = false;
        --turns.running;
        freed = true;
      }
    } else if (!slot->counted && !idle) {
      slot->counted = true;
      ++turns.running;
    }
  }
  return freed;
}

void ArmWatch();
void ReapExtras();

// A thread of the executor: runs one job of a lane per turn. A core thread
// waits for work as long as the executor runs; a thread beyond the core ends
// once the executor has not been short of threads for `idle_end`.
void WorkerLoop(bool extra, std::chrono::milliseconds idle_end, std::shared_ptr<bool> done) {
  Runtime& r = R();
  t_on_worker = true;
  const auto look = std::min<std::chrono::milliseconds>(idle_end, std::chrono::seconds(1));
  const int64_t idle_ns = std::chrono::nanoseconds(idle_end).count();
  Slot slot;
  slot.tid = ::gettid();
  slot.has_cpu = pthread_getcpuclockid(pthread_self(), &slot.cpu) == 0;
  std::unique_lock lk(r.xmu);
  r.slots.push_back(&slot);
  for (;;) {
    if (r.xstop) break;
    std::shared_ptr<LaneState> lane = Pick(r);
    if (!lane) {
      if (extra && NowNs() - r.last_saturated.load() >= idle_ns) break;
      ++r.idle;
      if (extra)
        r.xcv.wait_for(lk, look);
      else
        r.xcv.wait(lk);
      --r.idle;
      continue;
    }
    LaneState::Waiting w = std::move(lane->jobs.front());
    lane->jobs.pop_front();
    if (!w.keep) --lane->droppable;
    auto& turns = r.kinds[static_cast<int>(lane->kind)];
    ++turns.running;
    ++r.busy;
    slot.lane = lane.get();
    slot.counted = true;
    slot.look_wall = 0;
    // Another thread may take the next turn meanwhile; with none idle, the
    // watch sees whether one must start or a running job waits (a thread
    // woken for a lane may have taken another one).
    bool watch = false;
    if (HasReady(r)) {
      if (r.idle > 0 && HasRunnable(r))
        r.xcv.notify_one();
      else
        watch = true;
    }
    lk.unlock();
    if (watch) ArmWatch();
    t_lane = lane.get();
    RunGuarded("gw-worker", w.job);
    w.job = detail::Job();  // what it holds goes outside the lock
    t_lane = nullptr;
    lk.lock();
    if (slot.counted) --turns.running;
    slot.lane = nullptr;
    slot.counted = false;
    --r.busy;
    if (lane->jobs.empty()) {
      lane->scheduled = false;
    } else {
      lane->ready_since = NowNs();
      turns.ready.push_back(std::move(lane));  // to the back: the others first
    }
    // A kind that was at its share may have a lane waiting for this thread's
    // place; this thread takes the next turn itself, another one may too.
    if (r.idle > 0 && HasRunnable(r)) r.xcv.notify_one();
  }
  r.slots.erase(std::find(r.slots.begin(), r.slots.end(), &slot));
  if (!extra) return;
  r.workers.fetch_sub(1);
  const bool more = HasReady(r);
  *done = true;
  lk.unlock();
  // A job posted while this thread decided to end may have counted on it.
  if (more) ArmWatch();
  boost::asio::post(r.loop, ReapExtras);
}

// Joins the threads beyond the core that have ended (on the loop).
void ReapExtras() {
  Runtime& r = R();
  std::list<Runtime::Extra> ended;
  {
    std::lock_guard lk(r.xmu);
    for (auto it = r.extras.begin(); it != r.extras.end();) {
      auto next = std::next(it);
      if (*it->done) ended.splice(ended.end(), r.extras, it);
      it = next;
    }
  }
  ended.clear();  // joins: each has only its last instructions left
}

// Starts one more worker (under `xmu`). Its place in `extras` is made before
// the thread, so a failure leaves no thread behind; a thread that cannot be
// started is not counted, and the text of the failure is returned for the
// caller to log once it has let go of `xmu`. The next watch tries again.
std::string Grow(Runtime& r, std::chrono::milliseconds idle_end) {
  try {
    auto done = std::make_shared<bool>(false);
    r.extras.push_back(Runtime::Extra{std::jthread(), done});
    try {
      if (r.fail_starts > 0) {
        --r.fail_starts;
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "thread start refused");
      }
      r.extras.back().thread = Go("gw-worker", [idle_end, done] { WorkerLoop(true, idle_end, done); });
    } catch (...) {
      r.extras.pop_back();
      throw;
    }
    r.workers.fetch_add(1);
    return {};
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Runs on the loop while lanes wait for a turn. It looks at the running jobs
// (a job that waits on a peer gives its kind's place back) and starts a
// thread for each lane that its kind's share allows and that has waited
// `grow_after` with every thread busy, up to the cap; the watch ends when no
// lane waits.
void OnWatch() {
  Runtime& r = R();
  RuntimeSettings s;
  {
    std::lock_guard lk(r.mu);
    s = r.settings;
  }
  std::string grow_failed;
  int failed_at = 0;
  std::string at_cap;
  {
    std::lock_guard lk(r.xmu);
    if (!HasReady(r) || r.xstop) {
      // an Enqueue after this sees `watching` clear and arms it again
      r.watching.store(false);
      return;
    }
    const int64_t now = NowNs();
    const bool freed = LookAtJobs(r, now, std::chrono::nanoseconds(s.wait_look).count());
    if (r.idle > 0) {
      if (freed && HasRunnable(r)) r.xcv.notify_all();
    } else {
      // Lanes that a thread would serve and that have waited long enough.
      const int64_t since = now - std::chrono::nanoseconds(s.grow_after).count();
      int due = 0;
      for (const auto& k : r.kinds) {
        int allowed = k.share - k.running;
        for (const auto& lane : k.ready) {
          if (allowed-- <= 0) break;
          if (lane->ready_since <= since) ++due;
        }
      }
      if (HasRunnable(r)) r.last_saturated.store(now);
      // threads started that have not taken a turn yet will serve some
      due -= std::max(0, r.workers.load() - r.idle - r.busy);
      for (int i = 0; i < due && i < kGrowPerLook; ++i) {
        if (r.workers.load() >= s.max_workers) {
          for (int k = 0; k < kKinds; ++k) {
            if (r.kinds[k].ready.empty() || r.kinds[k].running >= r.kinds[k].share) continue;
            at_cap += (at_cap.empty() ? "" : ", ") + std::string(KindName(static_cast<Kind>(k)));
          }
          break;
        }
        std::string err = Grow(r, s.idle_end);
        if (!err.empty()) {
          grow_failed = std::move(err);
          failed_at = r.workers.load();
          break;
        }
      }
    }
  }
  if (!grow_failed.empty())
    r.grow_failed.Errorf(Log(), "the blocking executor could not start a thread (%d run): %s", failed_at,
                         grow_failed.c_str());
  if (!at_cap.empty())
    r.at_cap.Errorf(Log(), "the blocking executor is at its cap of %d threads (GW_WORKERS_MAX): lanes of %s wait",
                    s.max_workers, at_cap.c_str());
  std::lock_guard lk(r.mu);
  r.watch->expires_after(s.grow_after);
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
  r.loop_guard.emplace(r.loop.get_executor());
  for (int i = 0; i < s.loop_threads; ++i) {
    r.threads.push_back(Go("gw-loop", [&r] {
      t_on_loop = true;
      RunContext(r.loop, "gw-loop");
    }));
  }
  bool waiting = false;
  {
    std::lock_guard lk(r.xmu);
    const auto shares = Shares(s);
    for (int k = 0; k < kKinds; ++k) r.kinds[k].share = shares[k];
    r.xstop = false;
    r.workers.store(s.workers);
    // the core threads are on their way: lanes queued meanwhile have waited
    // for no thread yet
    const int64_t now = NowNs();
    for (auto& k : r.kinds)
      for (auto& lane : k.ready) lane->ready_since = now;
    waiting = HasReady(r);
  }
  r.watching.store(false);
  for (int i = 0; i < s.workers; ++i) r.threads.push_back(Go("gw-worker", [] { WorkerLoop(false, {}, nullptr); }));
  r.running = true;
  r.ever_started = true;
  // jobs queued while the runtime was stopped
  if (waiting) {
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
  if (!err.empty()) Log().Warning(err);
  StartLocked(r, s);
  if (!r.exit_handler) {
    r.exit_handler = true;
    std::atexit(ExitHandler);
  }
}

bool ReadCount(const char* var, int& out, std::string* err, long most = 64, long least = 1, const char* why = "") {
  const char* v = std::getenv(var);
  if (v == nullptr || *v == '\0') return true;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  if (*end != '\0' || n < least || n > most) {
    if (err) {
      if (!err->empty()) *err += "; ";
      *err += std::string(var) + "=" + v + " is not a thread count from " + std::to_string(least) + " to " +
              std::to_string(most) + why + ", using " + std::to_string(out);
    }
    return false;
  }
  out = static_cast<int>(n);
  return true;
}

}  // namespace

const char* KindName(Kind k) {
  static constexpr const char* kNames[kKinds] = {"scripts",  "storage", "polling", "knx",
                                                 "notifier", "server",  "uplink",  "core"};
  const int i = static_cast<int>(k);
  return i >= 0 && i < kKinds ? kNames[i] : "?";
}

std::array<int, kKinds> Shares(const RuntimeSettings& s) {
  const int cap = std::max(s.max_workers, 1);
  std::array<int, kKinds> out{};
  for (int i = 0; i < kKinds; ++i) {
    const int64_t scaled = int64_t(kDefaultShares[i]) * std::min(cap, kSharesFullAt) / kSharesFullAt;
    out[i] = std::clamp<int64_t>(s.shares[i] > 0 ? s.shares[i] : scaled, 1, cap);
  }
  // Any seven below the cap: the largest shares are cut to the highest
  // ceiling at which the others of the smallest fit (below a cap of 8 none
  // does, and each keeps 1).
  const auto fits = [&](int ceiling) {
    int sum = 0, least = cap;
    for (int v : out) {
      sum += std::min(v, ceiling);
      least = std::min(least, std::min(v, ceiling));
    }
    return sum - least < cap;
  };
  int lo = 1, hi = *std::max_element(out.begin(), out.end());
  while (lo < hi) {
    const int mid = lo + (hi - lo + 1) / 2;
    if (fits(mid))
      lo = mid;
    else
      hi = mid - 1;
  }
  for (int& v : out) v = std::min(v, lo);
  return out;
}

int ShareOf(const RuntimeSettings& s, Kind k) {
  const int i = static_cast<int>(k);
  if (i < 0 || i >= kKinds) return 1;
  return Shares(s)[i];
}

RuntimeSettings RuntimeSettingsFromEnv(std::string* err) {
  RuntimeSettings s;
  if (err) err->clear();
  ReadCount("GW_LOOP_THREADS", s.loop_threads, err);
  ReadCount("GW_WORKERS", s.workers, err);
  ReadCount("GW_WORKERS_MAX", s.max_workers, err, 1024, kKinds,
            " (fewer cannot leave a thread to every kind of component whichever kinds are at their share)");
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
  if (clean.grow_after <= std::chrono::milliseconds(0)) clean.grow_after = RuntimeSettings().grow_after;
  if (clean.wait_look <= std::chrono::milliseconds(0)) clean.wait_look = RuntimeSettings().wait_look;
  return StartLocked(r, clean);
}

void StopRuntime() {
  Runtime& r = R();
  if (OnLoopThread() || OnWorkerThread()) {
    // joining itself would never end
    Log().Error("the runtime cannot be stopped from one of its own threads");
    return;
  }
  std::lock_guard ss(r.start_stop);
  std::vector<std::jthread> threads;
  {
    std::lock_guard lk(r.mu);
    if (!r.running) return;
    r.loop_guard.reset();
    r.loop.stop();
    threads = std::move(r.threads);
    r.threads.clear();
    {
      std::lock_guard xl(r.xmu);
      r.xstop = true;
      for (auto& e : r.extras) threads.push_back(std::move(e.thread));
      r.extras.clear();
      r.xcv.notify_all();
    }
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

boost::asio::execution_context& WorkContext() { return R().work; }

std::shared_ptr<LaneState> NewLane(std::shared_ptr<const std::string> name, Kind kind, size_t backlog) {
  EnsureStarted();
  return std::make_shared<LaneState>(std::move(name), kind, backlog);
}

bool Enqueue(const std::shared_ptr<LaneState>& lane, Job job, bool keep) {
  Runtime& r = R();  // started when the lane was made
  Job dropped;
  bool watch = false;
  {
    std::lock_guard lk(r.xmu);
    if (!keep && lane->backlog > 0 && lane->droppable >= lane->backlog) {
      for (auto it = lane->jobs.begin(); it != lane->jobs.end(); ++it) {
        if (it->keep) continue;
        dropped = std::move(it->job);
        lane->jobs.erase(it);
        --lane->droppable;
        break;
      }
    }
    lane->jobs.push_back(LaneState::Waiting{std::move(job), keep});
    if (!keep) ++lane->droppable;
    if (!lane->scheduled) {
      lane->scheduled = true;
      lane->ready_since = NowNs();
      auto& turns = r.kinds[static_cast<int>(lane->kind)];
      turns.ready.push_back(lane);
      // A kind at its share may have a job that waits on a peer: the watch
      // looks.
      if (turns.running < turns.share && r.idle > 0)
        r.xcv.notify_one();
      else
        watch = !r.xstop;
    }
  }
  if (watch) ArmWatch();
  return static_cast<bool>(dropped);  // destroyed here, outside the lock
}

bool RunningOn(const LaneState* lane) { return lane != nullptr && t_lane == lane; }

void FailWorkerStarts(int n) {
  std::lock_guard lk(R().xmu);
  R().fail_starts = n;
}

void ReadThreadsFrom(std::string folder) {
  std::lock_guard lk(R().xmu);
  R().task_folder = folder.empty() ? kTaskFolder : std::move(folder);
}

int RunningOfKind(Kind k) {
  std::lock_guard lk(R().xmu);
  return R().kinds[static_cast<int>(k)].running;
}

}  // namespace detail

int WorkerThreads() { return R().workers.load(); }

bool OnLoopThread() { return t_on_loop; }
bool OnWorkerThread() { return t_on_worker; }

}  // namespace utils
