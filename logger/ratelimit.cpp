#include "logger/ratelimit.h"

namespace logger {

RateLimited::RateLimited(Clock::duration period) : RateLimited(period, [] { return Clock::now(); }) {}

RateLimited::RateLimited(Clock::duration period, std::function<Clock::time_point()> now)
    : period_(period), now_(std::move(now)) {}

bool RateLimited::Take(uint64_t& held) {
  const auto now = now_();
  std::lock_guard lk(mu_);
  if (written_ && now - last_ < period_) {
    ++held_;
    return false;
  }
  written_ = true;
  last_ = now;
  held = held_;
  held_ = 0;
  return true;
}

void RateLimited::Emit(const Logger& log, LogLevel level, std::string_view message, uint64_t held,
                       const SourceLocation& loc) {
  if (held == 0) {
    log.Write(level, message, loc);
    return;
  }
  std::string line(message);
  line += " (" + std::to_string(held) + " more not logged)";
  log.Write(level, line, loc);
}

void RateLimited::Write(const Logger& log, LogLevel level, std::string_view message, const SourceLocation& loc) {
  if (!log.Enabled(level)) return;
  uint64_t held = 0;
  if (Take(held)) Emit(log, level, message, held, loc);
}

uint64_t RateLimited::Held() const {
  std::lock_guard lk(mu_);
  return held_;
}

}  // namespace logger
