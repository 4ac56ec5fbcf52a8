#include "utils/every.h"

#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "utils/runtime.h"
#include "utils/task.h"

namespace utils {
bool SleepFor(std::stop_token st, std::chrono::milliseconds d) {
  return SleepUntil(st, std::chrono::steady_clock::now() + d);
}

void WaitForStop(std::stop_token st) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  cv.wait(lk, st, [] { return false; });
}

namespace detail {

struct Ticker;
// The ticker whose call runs on this thread.
thread_local Ticker* t_current = nullptr;

// One periodic call or one-shot timer: a steady_timer on the loop whose
// expiry runs the call on the loop thread or hands it to the worker pool.
// The timer is re-armed only after a call has returned, so calls never
// overlap. `mu` serialises every use of the timer object.
struct Ticker : std::enable_shared_from_this<Ticker> {
  using clock = std::chrono::steady_clock;

  Ticker(clock::duration interval, std::function<void()> fn, std::string name, RunOn where, bool oneshot)
      : interval(interval), fn(std::move(fn)), name(std::move(name)), where(where), oneshot(oneshot),
        timer(Loop()) {}

  void Start(clock::time_point first) {
    std::lock_guard lk(mu);
    if (stopped) return;
    next = first;
    ArmLocked();
  }

  void Stop() {
    std::function<void()> drop;
    std::unique_lock lk(mu);
    stopped = true;
    timer.cancel();
    if (running && runner == std::this_thread::get_id()) return;  // called from the call itself
    cv.wait(lk, [&] { return !running; });
    drop = std::move(fn);  // captures go now, not when the loop lets go of the ticker
    lk.unlock();
  }

  bool Done() {
    std::lock_guard lk(mu);
    return stopped || fired;
  }

  // the Timer that armed it and that Timer's arming count then (set before
  // Start, never changed)
  const Timer* owner = nullptr;
  uint64_t gen = 0;

 private:
  void ArmLocked() {
    timer.expires_at(next);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) { self->OnExpiry(ec); });
  }

  void OnExpiry(const boost::system::error_code& ec) {
    {
      std::lock_guard lk(mu);
      if (stopped || ec) return;
    }
    if (where == RunOn::Loop) {
      Fire();
    } else {
      PostWork([self = shared_from_this()] { self->Fire(); }, name);
    }
  }

  void Fire() {
    {
      std::lock_guard lk(mu);
      if (stopped) return;
      running = true;
      runner = std::this_thread::get_id();
    }
    Ticker* outer = std::exchange(t_current, this);
    RunGuarded(name, fn);
    bool again = false;
    {
      std::lock_guard lk(mu);
      if (!oneshot && !stopped) {
        next += interval;
        auto now = clock::now();
        if (next <= now) {
          // ticks were missed while the call ran: one of them fires at once,
          // the rest are dropped
          auto missed = (now - next) / interval + 1;
          next += missed * interval;
          again = true;
        }
      }
    }
    if (again) RunGuarded(name, fn);
    t_current = outer;
    {
      std::lock_guard lk(mu);
      running = false;
      runner = std::thread::id();
      if (oneshot) {
        fired = true;
      } else if (!stopped) {
        ArmLocked();
      }
    }
    cv.notify_all();
  }

  const clock::duration interval;
  std::function<void()> fn;
  const std::string name;
  const RunOn where;
  const bool oneshot;
  std::mutex mu;
  std::condition_variable cv;
  boost::asio::steady_timer timer;
  clock::time_point next;
  bool stopped = false;
  bool running = false;
  bool fired = false;
  std::thread::id runner;
};

}  // namespace detail

void EveryHandle::Stop() {
  if (!t_) return;
  t_->Stop();
  t_.reset();
}

EveryHandle Every(std::chrono::milliseconds interval, std::function<void()> fn, std::string name, RunOn where) {
  if (interval.count() <= 0) interval = std::chrono::milliseconds(1);
  auto t = std::make_shared<detail::Ticker>(interval, std::move(fn), std::move(name), where, false);
  t->Start(std::chrono::steady_clock::now() + interval);
  return EveryHandle(std::move(t));
}

void Timer::Arm(std::chrono::milliseconds d, std::function<void()> fn, std::string name, RunOn where) {
  auto t = std::make_shared<detail::Ticker>(std::chrono::milliseconds(1), std::move(fn), std::move(name), where, true);
  t->owner = this;
  std::shared_ptr<detail::Ticker> old;
  {
    std::lock_guard lk(mu_);
    // A call of this timer that was stopped or re-armed meanwhile cannot arm
    // it again: Stop wins over a re-arm from the call it waits for.
    if (detail::t_current && detail::t_current->owner == this && detail::t_current->gen != gen_) return;
    t->gen = ++gen_;
    old = std::exchange(t_, t);
  }
  if (old) old->Stop();
  auto at = std::chrono::steady_clock::now() + d;
  // A later Arm or Stop may already have replaced and stopped `t`: then
  // Start does nothing.
  t->Start(at);
}

void Timer::Stop() {
  std::shared_ptr<detail::Ticker> old;
  {
    std::lock_guard lk(mu_);
    ++gen_;
    old = std::exchange(t_, nullptr);
  }
  if (old) old->Stop();
}

bool Timer::Pending() const {
  std::lock_guard lk(mu_);
  return t_ && !t_->Done();
}

}  // namespace utils
