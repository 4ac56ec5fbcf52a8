// Periodic calls and timers on the runtime's loop (utils/runtime.h): no thread
// of their own, however many there are.
//
// `Every` runs a function once per interval, the first call one interval after
// the start. Calls never overlap. A call that throws leaves a panic record and
// the ticking goes on.
//
// Where the function runs is the caller's choice, made at the call site:
// RunOn::Loop for a body that never blocks (it runs on a loop thread and must
// return at once); a Kind for a body that may block (file sync, database,
// reconnect, HTTP request, script, driver library): it runs on the blocking
// executor, in a lane of its own of that kind; or a component's Lane
// (utils/lane.h), where it runs in turn with that component's other jobs.
//
// A body off the loop that overran its period (a reconnect that timed out)
// skips to the next period: it is never called again at once, so a dead peer
// is not retried back to back. A body on the loop, which cannot block, gets
// one catch-up call after a late tick, then the cadence resumes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "utils/runtime.h"
#include "utils/sleep.h"

namespace utils {

class Lane;

enum class RunOn { Loop };

namespace detail {
struct Ticker;
}

class EveryHandle {
 public:
  EveryHandle() = default;
  explicit EveryHandle(std::shared_ptr<detail::Ticker> t) : t_(std::move(t)) {}
  EveryHandle(EveryHandle&& o) noexcept = default;
  EveryHandle& operator=(EveryHandle&& o) noexcept {
    if (this != &o) {
      Stop();
      t_ = std::move(o.t_);
    }
    return *this;
  }
  ~EveryHandle() { Stop(); }
  // Ends the ticking: the next tick never comes, and a call that is running
  // is waited for (unless Stop is called from that very call).
  void Stop();
  bool Running() const { return t_ != nullptr; }

 private:
  std::shared_ptr<detail::Ticker> t_;
};

// Stoppable sleeps: true when the whole time passed, false when stop was
// requested first (SleepUntil: utils/sleep.h).
bool SleepFor(std::stop_token st, std::chrono::milliseconds d);
// Blocks until stop is requested.
void WaitForStop(std::stop_token st);

EveryHandle Every(std::chrono::milliseconds interval, std::function<void()> fn, std::string name, RunOn where);
// The body runs in a lane of its own of kind `kind`.
EveryHandle Every(std::chrono::milliseconds interval, std::function<void()> fn, std::string name, Kind kind);
// The body runs on `lane` (which must outlive the handle's Stop).
EveryHandle Every(std::chrono::milliseconds interval, std::function<void()> fn, std::string name, Lane& lane);

// A one-shot timer that can be stopped and re-armed. The function runs where
// `where` says (see above); a throw leaves a panic record.
class Timer {
 public:
  Timer() = default;
  ~Timer() { Stop(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  // (Re-)arms the timer: `fn` runs once after `d` unless stopped or re-armed.
  // A call of the previous arming that is running is waited for first
  // (unless Arm is called from that very call). A call may re-arm its own
  // timer; once the timer was stopped or re-armed from elsewhere, the re-arm
  // from that older call is ignored.
  void Arm(std::chrono::milliseconds d, std::function<void()> fn, std::string name, RunOn where);
  void Arm(std::chrono::milliseconds d, std::function<void()> fn, std::string name, Kind kind);
  void Arm(std::chrono::milliseconds d, std::function<void()> fn, std::string name, Lane& lane);
  // Cancels a pending call; waits for a running one as Arm does.
  void Stop();
  // True from Arm until the call has returned or Stop.
  bool Pending() const;

 private:
  void ArmTicker(std::shared_ptr<detail::Ticker> t, std::chrono::milliseconds d);

  mutable std::mutex mu_;
  uint64_t gen_ = 0;  // counts Arm and Stop
  std::shared_ptr<detail::Ticker> t_;
};

}  // namespace utils
