// Lines of one kind (say, a peer's malformed frames) at most once a period:
// the lines that come within a period of the last one written are counted
// instead, and the next line written ends with how many were left out
// (" (N more not logged)"). Keep one per kind of line, beside what logs it;
// any thread may use it. RateLimitedByKey does the same for each key of a
// kind (say, each address a frame came for).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "logger/logger.h"

namespace logger {

namespace ratelimit_detail {

using Clock = std::chrono::steady_clock;

// The state of one limit.
struct Slot {
  bool written = false;
  Clock::time_point last{};
  uint64_t held = 0;
  // True when a line goes out at `now`; `out` then gets the count left out
  // before it.
  bool Take(Clock::time_point now, Clock::duration period, uint64_t& out);
};

// Writes `message`, with " (N more not logged)" when `held` > 0.
void Emit(const Logger& log, LogLevel level, std::string_view message, uint64_t held, const SourceLocation& loc);

}  // namespace ratelimit_detail

class RateLimited {
 public:
  using Clock = ratelimit_detail::Clock;

  explicit RateLimited(Clock::duration period = std::chrono::seconds(1));
  // The same on a clock of the test's.
  RateLimited(Clock::duration period, std::function<Clock::time_point()> now);
  RateLimited(const RateLimited&) = delete;
  RateLimited& operator=(const RateLimited&) = delete;

  void Error(const Logger& log, TextLoc t) { Write(log, ERROR, t.text, t.loc); }
  void Warning(const Logger& log, TextLoc t) { Write(log, WARNING, t.text, t.loc); }
  template <class... A>
  void Errorf(const Logger& log, FormatLoc f, const A&... a) {
    Logf(log, ERROR, f, a...);
  }
  template <class... A>
  void Warningf(const Logger& log, FormatLoc f, const A&... a) {
    Logf(log, WARNING, f, a...);
  }
  void Write(const Logger& log, LogLevel level, std::string_view message, const SourceLocation& loc);

  // Lines left out since the last one written.
  uint64_t Held() const;
  // For an owner that tells the end of a burst itself (utils/heldlines.h):
  // once a period has passed since the last line written, the lines left
  // out since, which then count as told (as by a line written now); 0 when
  // none are. Before that: nothing, and `wait` (when given) gets how long
  // is left.
  std::optional<uint64_t> TakeHeld(Clock::duration* wait = nullptr);
  // The lines left out, taken whatever time has passed (the owner ends).
  uint64_t TakeHeldNow();

 private:
  // True when a line goes out now; `held` then gets the count left out
  // before it.
  bool Take(uint64_t& held);
  template <class... A>
  void Logf(const Logger& log, LogLevel l, const FormatLoc& f, const A&... a) {
    if (!log.Enabled(l)) return;
    uint64_t held = 0;
    if (!Take(held)) return;  // formatted only when written
    ratelimit_detail::Emit(log, l, Sprintf(f.fmt, a...), held, f.loc);
  }

  const Clock::duration period_;
  const std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  ratelimit_detail::Slot slot_;
};

// One limit per key: the first line of each key is written, then at most one
// a period for that key. A key holds a few bytes from its first line on and
// nothing grows per line; keys past `max_keys` share one limit, so the memory
// stays bounded whatever keys come.
class RateLimitedByKey {
 public:
  using Clock = ratelimit_detail::Clock;

  RateLimitedByKey(Clock::duration period, size_t max_keys);
  // The same on a clock of the test's.
  RateLimitedByKey(Clock::duration period, size_t max_keys, std::function<Clock::time_point()> now);
  RateLimitedByKey(const RateLimitedByKey&) = delete;
  RateLimitedByKey& operator=(const RateLimitedByKey&) = delete;

  template <class... A>
  void Errorf(uint64_t key, const Logger& log, FormatLoc f, const A&... a) {
    Logf(key, log, ERROR, f, a...);
  }
  template <class... A>
  void Warningf(uint64_t key, const Logger& log, FormatLoc f, const A&... a) {
    Logf(key, log, WARNING, f, a...);
  }
  void Write(uint64_t key, const Logger& log, LogLevel level, std::string_view message, const SourceLocation& loc);

  // Lines of `key` left out since the last one written (0 for a key
  // without a limit of its own).
  uint64_t Held(uint64_t key) const;
  // Keys with a limit of their own.
  size_t Keys() const;

 private:
  bool Take(uint64_t key, uint64_t& held);
  template <class... A>
  void Logf(uint64_t key, const Logger& log, LogLevel l, const FormatLoc& f, const A&... a) {
    if (!log.Enabled(l)) return;
    uint64_t held = 0;
    if (!Take(key, held)) return;
    ratelimit_detail::Emit(log, l, Sprintf(f.fmt, a...), held, f.loc);
  }

  const Clock::duration period_;
  const size_t max_keys_;
  const std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  std::unordered_map<uint64_t, ratelimit_detail::Slot> slots_;
  ratelimit_detail::Slot rest_;  // the keys past max_keys_
};

}  // namespace logger
