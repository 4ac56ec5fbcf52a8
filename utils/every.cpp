#include "utils/every.h"

#include <condition_variable>
#include <mutex>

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

EveryHandle Every(std::chrono::milliseconds interval, std::function<void()> fn, std::string name) {
  if (interval.count() <= 0) interval = std::chrono::milliseconds(1);
  return EveryHandle(Go(name, [interval, fn = std::move(fn), name](std::stop_token st) {
    using clock = std::chrono::steady_clock;
    auto next = clock::now() + interval;
    for (;;) {
      if (!SleepUntil(st, next)) return;
      RunGuarded(name, fn);
      next += interval;
      auto now = clock::now();
      if (next <= now) {
        // ticks were missed while the call ran: one of them fires at once,
        // the rest are dropped
        auto missed = (now - next) / interval + 1;
        next += missed * interval;
        if (st.stop_requested()) return;
        RunGuarded(name, fn);
      }
    }
  }));
}

void Timer::Arm(std::chrono::milliseconds d, std::function<void()> fn, std::string name) {
  Stop();
  auto at = std::chrono::steady_clock::now() + d;
  t_ = Go(std::move(name), [at, fn = std::move(fn)](std::stop_token st) {
    if (!SleepUntil(st, at)) return;
    fn();
  });
}

void Timer::Stop() {
  if (t_.joinable()) {
    t_.request_stop();
    t_.join();
  }
}

}  // namespace utils
