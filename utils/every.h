// Periodic calls: `Every` runs a function once per interval in its own task,
// the first call one interval after the start. Calls never overlap; a slow
// call is followed at once by one catch-up call, then the cadence resumes.
// A call that throws leaves a panic record and the ticking goes on.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "utils/sleep.h"

namespace utils {

class EveryHandle {
 public:
  EveryHandle() = default;
  explicit EveryHandle(std::jthread t) : t_(std::move(t)) {}
  EveryHandle(EveryHandle&&) = default;
  EveryHandle& operator=(EveryHandle&&) = default;
  ~EveryHandle() { Stop(); }
  // Ends the task; waits for a running call to return.
  void Stop() {
    if (t_.joinable()) {
      t_.request_stop();
      t_.join();
    }
  }
  bool Running() const { return t_.joinable(); }

 private:
  std::jthread t_;
};

// Stoppable sleeps: true when the whole time passed, false when stop was
// requested first (SleepUntil: utils/sleep.h).
bool SleepFor(std::stop_token st, std::chrono::milliseconds d);
// Blocks until stop is requested.
void WaitForStop(std::stop_token st);

EveryHandle Every(std::chrono::milliseconds interval, std::function<void()> fn, std::string name = "every");

// A one-shot timer that can be stopped and re-armed.
class Timer {
 public:
  Timer() = default;
  ~Timer() { Stop(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  // (Re-)arms the timer: `fn` runs once after `d` unless stopped or re-armed.
  void Arm(std::chrono::milliseconds d, std::function<void()> fn, std::string name = "timer");
  void Stop();

 private:
  std::jthread t_;
};

}  // namespace utils
