#include "utils/every.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "utils/lane.h"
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
// expiry runs the call on the loop thread or hands it to an executor (the
// blocking executor or a lane).
// The timer is re-armed only after a call has returned, so calls never
// overlap. `mu` serialises every use of the timer object.
struct Ticker : std::enable_shared_from_this<Ticker> {
  using clock = std::chrono::steady_clock;

  // `exec` empty: the call runs on the loop.
  Ticker(clock::duration interval, std::function<void()> fn, std::string name,
         std::optional<boost::asio::any_io_executor> exec, bool oneshot)
      : interval(interval),
        fn(std::move(fn)),
        name(std::move(name)),
        exec(std::move(exec)),
        oneshot(oneshot),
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
    if (!exec) {
      Fire();
    } else {
      boost::asio::post(*exec, [self = shared_from_this()] { self->Fire(); });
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
          // ticks were missed while the call ran. On the loop one of them
          // fires at once; off the loop the call may have waited on a peer,
          // so it waits for the next period. The rest are dropped.
          auto missed = (now - next) / interval + 1;
          next += missed * interval;
          again = !exec.has_value();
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
  const std::optional<boost::asio::any_io_executor> exec;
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

namespace {

// A body that may block runs in a lane of its own.
boost::asio::any_io_executor ExecutorOf(Kind kind, const std::string& name) {
  return LaneExecutor(detail::NewLane(std::make_shared<const std::string>(name), kind, 0));
}

EveryHandle StartEvery(std::chrono::milliseconds interval, std::function<void()> fn, std::string name,
                       std::optional<boost::asio::any_io_executor> exec) {
  if (interval.count() <= 0) interval = std::chrono::milliseconds(1);
  auto t = std::make_shared<detail::Ticker>(interval, std::move(fn), std::move(name), std::move(exec), false);
  t->Start(std::chrono::steady_clock::now() + interval);
  return EveryHandle(std::move(t));
}

}  // namespace

EveryHandle Every(std::chrono::milliseconds interval, std::function<void()> fn, std::string name, RunOn) {
  return StartEvery(interval, std::move(fn), std::move(name), std::nullopt);
}

EveryHandle Every(std::chrono::milliseconds interval, std::function<void()> fn, std::string name, Kind kind) {
  auto exec = ExecutorOf(kind, name);
  return StartEvery(interval, std::move(fn), std::move(name), std::move(exec));
}

EveryHandle Every(std::chrono::milliseconds interval, std::function<void()> fn, std::string name, Lane& lane) {
  return StartEvery(interval, std::move(fn), std::move(name), lane.Executor());
}

void Timer::Arm(std::chrono::milliseconds d, std::function<void()> fn, std::string name, RunOn) {
  ArmTicker(std::make_shared<detail::Ticker>(std::chrono::milliseconds(1), std::move(fn), std::move(name), std::nullopt,
                                             true),
            d);
}

void Timer::Arm(std::chrono::milliseconds d, std::function<void()> fn, std::string name, Kind kind) {
  auto exec = ExecutorOf(kind, name);
  ArmTicker(std::make_shared<detail::Ticker>(std::chrono::milliseconds(1), std::move(fn), std::move(name),
                                             std::move(exec), true),
            d);
}

void Timer::Arm(std::chrono::milliseconds d, std::function<void()> fn, std::string name, Lane& lane) {
  ArmTicker(std::make_shared<detail::Ticker>(std::chrono::milliseconds(1), std::move(fn), std::move(name),
                                             lane.Executor(), true),
            d);
}

void Timer::ArmTicker(std::shared_ptr<detail::Ticker> t, std::chrono::milliseconds d) {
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
