#include "utils/cron/cron.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <map>
#include <thread>
#include <vector>

#include "utils/lane.h"
#include "utils/runtime.h"
#include "utils/task.h"
#include "utils/walltimer.h"

namespace utils::cron {

namespace {

class systemClock final : public Clock {
 public:
  int64_t Now() const override { return static_cast<int64_t>(std::time(nullptr)); }
  std::chrono::milliseconds WaitHint(int64_t, int64_t due) const override {
    auto nowMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    int64_t wait = due * 1000 - nowMs;
    return std::chrono::milliseconds(std::clamp<int64_t>(wait, 1, 60000));
  }
};

}  // namespace

int64_t Clock::SteadyMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::shared_ptr<Clock> SystemClock() {
  static auto c = std::make_shared<systemClock>();
  return c;
}

int64_t FakeClock::Now() const {
  std::lock_guard lk(mu_);
  return now_;
}
int64_t FakeClock::SteadyMs() const {
  std::lock_guard lk(mu_);
  return steadyMs_;
}
void FakeClock::Set(int64_t t) {
  std::lock_guard lk(mu_);
  now_ = t;
}
void FakeClock::Advance(int64_t seconds) {
  std::lock_guard lk(mu_);
  now_ += seconds;
  steadyMs_ += seconds * 1000;
}

struct Scheduler::Core : std::enable_shared_from_this<Scheduler::Core> {
  struct Entry {
    std::optional<Schedule> sched;  // none: once
    Job job;
    int64_t next = 0;
  };

  Core(std::shared_ptr<Clock> c, Executor e, std::string n)
      : clock(std::move(c)),
        exec(std::move(e)),
        name(std::move(n)),
        passes(name, utils::Kind::Core),
        timer(utils::Loop()) {}

  std::shared_ptr<Clock> clock;
  Executor exec;
  std::string name;
  utils::Lane passes;  // where the passes run, one at a time
  mutable std::mutex mu;
  std::condition_variable cv;  // handled / busy changes
  std::map<int, Entry> jobs;
  int nextId = 1;
  bool running = false;
  uint64_t gen = 0;   // a Stop makes earlier timer waits and passes void
  bool busy = false;  // a pass is running
  std::thread::id passThread;
  int64_t handled = INT64_MIN;
  utils::WallJump jump;             // under mu
  boost::asio::steady_timer timer;  // touched on the loop only

  void arm(Entry& e, int64_t now) {
    auto n = e.sched->Next(now);
    e.next = n ? *n : INT64_MAX;
  }

  // How far the wall clock reading `now` went back since the previous
  // reading, in whole seconds (under mu).
  int64_t wentBack(int64_t now) {
    const auto back = jump.Back(utils::WallTime(std::chrono::seconds(now)),
                                std::chrono::steady_clock::time_point(std::chrono::milliseconds(clock->SteadyMs())));
    return std::chrono::duration_cast<std::chrono::seconds>(back).count();
  }

  // The clock was set back by `back` seconds: the periodic jobs take their
  // firings from the new time, the once-jobs keep their moment (under mu).
  void setBack(int64_t now, int64_t back) {
    for (auto& [id, e] : jobs) {
      if (e.sched) {
        arm(e, now);
      } else if (e.next > INT64_MIN + back) {
        e.next -= back;
      }
    }
  }

  // Waits `delay` on the loop, then runs a pass on the pool.
  void schedule(std::chrono::milliseconds delay, uint64_t g) {
    auto self = shared_from_this();
    boost::asio::post(utils::Loop(), [self, delay, g] {
      self->timer.expires_after(delay);
      self->timer.async_wait([self, g](const boost::system::error_code&) {
        // A cancel (jobs changed) also starts a pass at once.
        {
          std::lock_guard lk(self->mu);
          if (!self->running || g != self->gen) return;
        }
        self->passes.Post([self, g] { self->pass(g); });
      });
    });
  }

  // Jobs were added or removed: look again now.
  void poke() {
    auto self = shared_from_this();
    boost::asio::post(utils::Loop(), [self] { self->timer.cancel(); });
  }

  void pass(uint64_t g) {
    std::unique_lock lk(mu);
    if (!running || g != gen || busy) return;
    busy = true;
    passThread = std::this_thread::get_id();
    for (;;) {
      const int64_t now = clock->Now();
      if (const int64_t back = wentBack(now); back > kLateLimit) setBack(now, back);
      std::vector<std::pair<std::pair<int64_t, int>, Job>> due;
      for (auto it = jobs.begin(); it != jobs.end();) {
        Entry& e = it->second;
        if (e.next <= now) {
          if (!e.sched || now - e.next <= kLateLimit) due.push_back({{e.next, it->first}, e.job});
          if (!e.sched) {
            it = jobs.erase(it);
            continue;
          }
          arm(e, now);
        }
        ++it;
      }
      if (due.empty()) {
        handled = now;
        break;
      }
      std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      lk.unlock();
      for (auto& [key, job] : due) {
        if (exec) {
          exec(std::move(job));
        } else {
          utils::RunGuarded(name, job);
        }
      }
      lk.lock();
      if (!running || g != gen) break;  // stopped by one of its jobs
    }
    busy = false;
    passThread = {};
    cv.notify_all();
    if (!running || g != gen) return;
    std::optional<int64_t> earliest;
    for (const auto& [id, e] : jobs)
      if (e.next != INT64_MAX && (!earliest || e.next < *earliest)) earliest = e.next;
    const int64_t now = clock->Now();
    schedule(earliest ? clock->WaitHint(now, *earliest) : clock->WaitHint(now, now + 60), g);
  }
};

Scheduler::Scheduler(std::shared_ptr<Clock> clock, Executor exec, std::string name)
    : core_(std::make_shared<Core>(std::move(clock), std::move(exec), std::move(name))) {}

Scheduler::~Scheduler() { Stop(); }

int Scheduler::Add(const Schedule& s, Job job) {
  std::lock_guard lk(core_->mu);
  int id = core_->nextId++;
  Core::Entry e{s, std::move(job), 0};
  if (core_->running) core_->arm(e, core_->clock->Now());
  core_->jobs[id] = std::move(e);
  if (core_->running) core_->poke();
  return id;
}

int Scheduler::AddFunc(std::string_view expr, Job job, std::string* err) {
  auto s = Schedule::Parse(expr, err);
  if (!s) return 0;
  return Add(*s, std::move(job));
}

int Scheduler::AddOnce(int64_t at, Job job) {
  std::lock_guard lk(core_->mu);
  int id = core_->nextId++;
  core_->jobs[id] = Core::Entry{std::nullopt, std::move(job), at};
  if (core_->running) core_->poke();
  return id;
}

void Scheduler::Remove(int id) {
  std::lock_guard lk(core_->mu);
  core_->jobs.erase(id);
}

size_t Scheduler::Jobs() const {
  std::lock_guard lk(core_->mu);
  return core_->jobs.size();
}

void Scheduler::Start() {
  std::lock_guard lk(core_->mu);
  if (core_->running) return;
  core_->running = true;
  // Armed here, so a job's first firing is the first after Start, however
  // late the first pass comes.
  const int64_t now = core_->clock->Now();
  for (auto& [id, e] : core_->jobs)
    if (e.sched) core_->arm(e, now);
  core_->jump.Reset();
  core_->wentBack(now);
  core_->schedule(std::chrono::milliseconds(0), core_->gen);
}

void Scheduler::Stop() {
  std::unique_lock lk(core_->mu);
  if (!core_->running) return;
  core_->running = false;
  ++core_->gen;
  core_->cv.notify_all();
  core_->poke();
  // A pass that is running is awaited, unless this is one of its jobs.
  if (core_->passThread == std::this_thread::get_id()) return;
  core_->cv.wait(lk, [&] { return !core_->busy; });
}

bool Scheduler::Running() const {
  std::lock_guard lk(core_->mu);
  return core_->running;
}

bool Scheduler::WaitHandled(int64_t t, std::chrono::milliseconds limit) {
  std::unique_lock lk(core_->mu);
  // A pass before the clock was set back read a later time than the clock
  // shows now: it does not count.
  auto done = [&] { return core_->handled >= t && core_->handled <= core_->clock->Now(); };
  return core_->cv.wait_for(lk, limit, [&] { return done() || !core_->running; }) && done();
}

}  // namespace utils::cron
