/*
 * Rate-limits log lines. A Slot records whether a line was written, when, and how many have been
 * left out since. Take lets a line through when none was written yet or a full period has passed,
 * handing over and clearing the held count. RateLimited wraps one Slot under a mutex,
 * RateLimitedByKey keeps one per key up to max_keys plus a shared Slot for the rest, and Emit
 * appends the held count to the line that goes out.
 */
#include "logger/ratelimit.h"

#include <utility>

namespace logger {

namespace ratelimit_detail {

// With a 1 s period and lines at 0 s, 0.4 s and 0.9 s, the first goes out with out 0 and the next
// two raise held to 2; a line at 1.2 s then goes out with out 2. The period is measured from the
// last line written, not the last one seen.
bool Slot::Take(Clock::time_point now, Clock::duration period, uint64_t& out) {
  if (written && now - last < period) {
    ++held;
    return false;
  }
  written = true;
  last = now;
  out = held;
  held = 0;
  return true;
}

// With held 0 the message is written as it is, without a copy.
void Emit(const Logger& log, LogLevel level, std::string_view message, uint64_t held, const SourceLocation& loc) {
  if (held == 0) {
    log.Write(level, message, loc);
    return;
  }
  std::string line(message);
  line += " (" + std::to_string(held) + " more not logged)";
  log.Write(level, line, loc);
}

}  // namespace ratelimit_detail

RateLimited::RateLimited(Clock::duration period) : RateLimited(period, [] { return Clock::now(); }) {}

RateLimited::RateLimited(Clock::duration period, std::function<Clock::time_point()> now)
    : period_(period), now_(std::move(now)) {}

// Reads the clock before locking; the Slot is changed only under mu_.
bool RateLimited::Take(uint64_t& held) {
  const auto now = now_();
  std::lock_guard lk(mu_);
  return slot_.Take(now, period_, held);
}

// Enabled is tested first, so lines below the threshold neither count as held nor start a period.
void RateLimited::Write(const Logger& log, LogLevel level, std::string_view message, const SourceLocation& loc) {
  if (!log.Enabled(level)) return;
  uint64_t held = 0;
  if (Take(held)) ratelimit_detail::Emit(log, level, message, held, loc);
}

uint64_t RateLimited::Held() const {
  std::lock_guard lk(mu_);
  return slot_.held;
}

// Nothing held gives 0 at once, even inside a period. Otherwise, inside the period it returns
// nullopt and fills wait with the rest of the period. After the period, Slot::Take marks a line as
// written now, which restarts the period, and the count is returned.
std::optional<uint64_t> RateLimited::TakeHeld(Clock::duration* wait) {
  const auto now = now_();
  std::lock_guard lk(mu_);
  if (slot_.held == 0) return 0;
  if (slot_.written && now - slot_.last < period_) {
    if (wait) *wait = period_ - (now - slot_.last);
    return std::nullopt;
  }
  uint64_t held = 0;
  slot_.Take(now, period_, held);
  return held;
}

// Clears the count without touching last or written, so the period in progress continues.
uint64_t RateLimited::TakeHeldNow() {
  std::lock_guard lk(mu_);
  return std::exchange(slot_.held, 0);
}

RateLimitedByKey::RateLimitedByKey(Clock::duration period, size_t max_keys)
    : RateLimitedByKey(period, max_keys, [] { return Clock::now(); }) {}

RateLimitedByKey::RateLimitedByKey(Clock::duration period, size_t max_keys, std::function<Clock::time_point()> now)
    : period_(period), max_keys_(max_keys), now_(std::move(now)) {}

// A new key gets its own Slot only while fewer than max_keys exist; past that, unknown keys go
// through rest_, while keys already stored keep their own Slot.
bool RateLimitedByKey::Take(uint64_t key, uint64_t& held) {
  const auto now = now_();
  std::lock_guard lk(mu_);
  auto it = slots_.find(key);
  if (it == slots_.end()) {
    if (slots_.size() >= max_keys_) return rest_.Take(now, period_, held);
    it = slots_.emplace(key, ratelimit_detail::Slot{}).first;
  }
  return it->second.Take(now, period_, held);
}

void RateLimitedByKey::Write(uint64_t key, const Logger& log, LogLevel level, std::string_view message,
                             const SourceLocation& loc) {
  if (!log.Enabled(level)) return;
  uint64_t held = 0;
  if (Take(key, held)) ratelimit_detail::Emit(log, level, message, held, loc);
}

uint64_t RateLimitedByKey::Held(uint64_t key) const {
  std::lock_guard lk(mu_);
  auto it = slots_.find(key);
  return it == slots_.end() ? 0 : it->second.held;
}

size_t RateLimitedByKey::Keys() const {
  std::lock_guard lk(mu_);
  return slots_.size();
}

}  // namespace logger
