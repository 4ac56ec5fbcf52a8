// Schedules at wall-clock times that follow a wall clock that was set.
//
// A timer counts on the steady clock, so a wait towards a wall-clock time
// does not notice the wall clock being set (NTP correcting a board whose
// clock ran ahead): set back by a day, a wait computed before would end a
// day late. `WallTimer` looks at the wall clock at least every `look` and
// takes its next time from the clock it reads:
//
// - set back by more than `backLimit` (measured against the steady clock):
//   the next time is the schedule's next one after the new time;
// - set back by less: the time it waits for stays, so a time that already
//   ran does not run twice;
// - set forward past the time it waits for: one late run, then the next
//   time after the new time (the times jumped over are skipped).
//
// No thread of its own: the looks are short calls on the runtime's loop; the
// function runs where the caller says (utils/every.h).
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "utils/every.h"

namespace utils {

class Lane;

using WallTime = std::chrono::system_clock::time_point;
// A reading of the wall clock; tests pass one they move.
using WallNow = std::function<WallTime()>;

// How far a wall clock may go back before the schedules on it follow it.
inline constexpr std::chrono::milliseconds kWallBackLimit{60000};

// Tells how far the wall clock went back since the previous reading: the
// previous reading plus the steady time elapsed since, less this reading.
class WallJump {
 public:
  // Zero on the first reading and when the clock kept pace or went forward.
  std::chrono::milliseconds Back(WallTime wall,
                                 std::chrono::steady_clock::time_point steady = std::chrono::steady_clock::now());
  void Reset() { have_ = false; }

 private:
  bool have_ = false;
  WallTime wall_{};
  std::chrono::steady_clock::time_point steady_{};
};

struct WallTimerOptions {
  WallNow now;                           // empty: the system clock
  std::chrono::milliseconds look{1000};  // the longest wait between two looks
  std::chrono::milliseconds backLimit = kWallBackLimit;
};

class WallTimer {
 public:
  // The schedule: its first time strictly after the given one.
  using Next = std::function<WallTime(WallTime after)>;
  using Options = WallTimerOptions;

  WallTimer() = default;
  ~WallTimer() { Stop(); }
  WallTimer(const WallTimer&) = delete;
  WallTimer& operator=(const WallTimer&) = delete;

  // (Re)starts: `fn` runs at each time of `next`, the first one after now.
  // The next time is taken after each run returns, so runs never overlap.
  void Start(Next next, std::function<void()> fn, std::string name, Lane& lane, Options o = {});
  // `fn` runs on the loop and must return at once.
  void Start(Next next, std::function<void()> fn, std::string name, RunOn where, Options o = {});
  // Ends the schedule; a run that is going on is waited for (unless Stop is
  // called from it).
  void Stop();

 private:
  void Begin(Next next, std::function<void()> fn, std::string name, Lane* lane, Options o);
  void Look();
  void Run(WallTime due);
  // Takes the next time from the wall reading `now` and arms the next look.
  void Follow(WallTime now);
  WallTime Now() const;

  // Set by Start before the first look; then used by the looks and runs
  // only, which never overlap.
  Next next_;
  std::function<void()> fn_;
  std::string name_;
  Lane* lane_ = nullptr;
  Options o_;
  WallTime due_{};
  std::optional<WallTime> lastRun_;
  WallJump jump_;
  Timer timer_;
};

}  // namespace utils
