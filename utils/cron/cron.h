// Cron expressions with a seconds field, and a scheduler that runs jobs at
// their firing times on one task (one wait for the earliest due time,
// whatever the number of jobs).
//
// An expression has six blank-separated fields: seconds (0-59), minutes
// (0-59), hours (0-23), day of month (1-31), month (1-12) and day of week
// (0-6, 0 Sunday). A field is "*" or a comma-separated list of items; an item
// is a number ("08" allowed), a range "a-b", or either of them or "*" with a
// step "/n" ("a/n" runs from a to the field's end). Anything else is refused.
// When both day fields are restricted a day matches when either matches;
// otherwise the restricted one decides. Firing times are in local time; a
// time that a change of daylight-saving time skips fires at the matching
// instant after the gap, and a repeated hour fires once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace utils::cron {

class Schedule {
 public:
  // The parsed expression, or none with the reason in `err`.
  static std::optional<Schedule> Parse(std::string_view expr, std::string* err = nullptr);
  // An expression that fires once a day at the given local time of day.
  static Schedule Daily(int hour, int minute, int second);

  // The first firing strictly after `t` (seconds since 1970); none within
  // five years.
  std::optional<int64_t> Next(int64_t t) const;
  // The latest firing at or before `t`; none within five years.
  std::optional<int64_t> Prev(int64_t t) const;

 private:
  uint64_t sec_ = 0, min_ = 0;
  uint32_t hour_ = 0, dom_ = 0;  // dom_: bits 1..31
  uint16_t month_ = 0;           // bits 1..12
  uint8_t dow_ = 0;              // bits 0..6
  bool domStar_ = true, dowStar_ = true;

  bool dayMatches(int mday, int wday) const;
};

// The time source of a scheduler, in whole seconds since 1970. Tests inject
// a clock they drive.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t Now() const = 0;
  // A clock that is never set, in milliseconds: the scheduler measures with
  // it how far the wall clock was set back. The system's steady clock.
  virtual int64_t SteadyMs() const;
  // The longest a scheduler waits before it reads the clock again, when the
  // next firing is `due` and the clock reads `now`.
  virtual std::chrono::milliseconds WaitHint(int64_t now, int64_t due) const = 0;
};

// The system clock; the wait ends at the second of the due time (at most a
// minute, so a changed wall clock is noticed).
std::shared_ptr<Clock> SystemClock();

// A clock that stands still until the test moves it: Advance lets time
// pass (its steady clock moves along), Set sets the wall clock alone (as
// NTP or an operator does).
class FakeClock final : public Clock {
 public:
  explicit FakeClock(int64_t now) : now_(now) {}
  int64_t Now() const override;
  int64_t SteadyMs() const override;
  std::chrono::milliseconds WaitHint(int64_t, int64_t) const override { return std::chrono::milliseconds(1); }
  void Set(int64_t t);
  void Advance(int64_t seconds);

 private:
  mutable std::mutex mu_;
  int64_t now_;
  int64_t steadyMs_ = 0;
};

using Job = std::function<void()>;
// Hands a due job to where it runs; by default the jobs of one firing time
// run one after another on the shared worker pool (a job that blocks for
// long, such as a script run, belongs on a task of its own).
using Executor = std::function<void(Job)>;

// A periodic job fires at each firing time once the clock reaches it, at
// most kLateLimit seconds late; firings missed by more (the clock jumped
// forward) are skipped and the job waits for its next one. A once-job fires
// however late.
//
// A wall clock set back by more than kLateLimit seconds (measured against
// the steady clock between two passes) makes every periodic job take its
// next firing after the new time, and moves each once-job back by as much,
// so it keeps its moment. Set back by less, the jobs keep the firings they
// wait for: a firing that ran is not run twice.
//
// The scheduler has no thread: one timer on the runtime's loop waits for
// the earliest firing; the due jobs then run on the worker pool, in order of
// their firing times (and of their adding), and the timer is armed again.
class Scheduler {
 public:
  static constexpr int64_t kLateLimit = 60;

  explicit Scheduler(std::shared_ptr<Clock> clock = SystemClock(), Executor exec = {}, std::string name = "cron");
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds a job at a parsed expression, or at the expression text; 0 when
  // the text is refused (`err` tells why). Jobs added while running are
  // armed at once, from the clock's current time.
  int Add(const Schedule& s, Job job);
  int AddFunc(std::string_view expr, Job job, std::string* err = nullptr);
  // A job that runs once at `at` (or at once when `at` has passed).
  int AddOnce(int64_t at, Job job);
  void Remove(int id);
  size_t Jobs() const;

  void Start();
  // Ends the firing; jobs that are running are awaited (unless Stop is
  // called from one of them). Jobs stay and fire again from the clock's
  // time after a new Start.
  void Stop();
  bool Running() const;

  // Blocks until every firing due at or before `t` has been handled (tests),
  // by a pass that read the clock at or after its current time (after the
  // clock was set back, a later pass); false after `limit` or when not
  // running.
  bool WaitHandled(int64_t t, std::chrono::milliseconds limit = std::chrono::seconds(5));

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace utils::cron
