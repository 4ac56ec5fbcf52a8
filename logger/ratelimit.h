// Lines of one kind (say, a peer's malformed frames) at most once a period:
// the lines that come within a period of the last one written are counted
// instead, and the next line written ends with how many were left out
// (" (N more not logged)"). Keep one per kind of line, beside what logs it;
// any thread may use it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "logger/logger.h"

namespace logger {

class RateLimited {
 public:
  using Clock = std::chrono::steady_clock;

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

 private:
  // True when a line goes out now; `held` then gets the count left out
  // before it.
  bool Take(uint64_t& held);
  static void Emit(const Logger& log, LogLevel level, std::string_view message, uint64_t held,
                   const SourceLocation& loc);
  template <class... A>
  void Logf(const Logger& log, LogLevel l, const FormatLoc& f, const A&... a) {
    if (!log.Enabled(l)) return;
    uint64_t held = 0;
    if (!Take(held)) return;  // formatted only when written
    Emit(log, l, Sprintf(f.fmt, a...), held, f.loc);
  }

  const Clock::duration period_;
  const std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  bool written_ = false;
  Clock::time_point last_{};
  uint64_t held_ = 0;
};

}  // namespace logger
