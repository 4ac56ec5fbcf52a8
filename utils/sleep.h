// A stoppable sleep on any clock: true when the time came, false when stop
// was requested first. A wait on the system clock follows changes of the wall
// clock, so a wall clock set back can end it early; callers that need the
// wall-clock time check it again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace utils {

template <class Clock, class Duration>
bool SleepUntil(std::stop_token st, std::chrono::time_point<Clock, Duration> t) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  cv.wait_until(lk, st, t, [] { return false; });
  return !st.stop_requested();
}

}  // namespace utils
