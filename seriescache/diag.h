// The store's diagnostics: plain lines, not logger lines. A log line goes to
// standard error as "YYYY/MM/DD hh:mm:ss item item ..."; a console line goes
// to standard output as "item item ...".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

#include "logger/ratelimit.h"

namespace seriescache::diag {

void Log(std::initializer_list<std::string_view> items);
void Console(std::initializer_list<std::string_view> items);

// Lines of one kind (say, appends failing on a full disk) at most once a
// period, as logger::RateLimited does for logger lines: the lines that come
// within a period of the last one written are counted instead, and the next
// line written ends with " (N more not logged)". Any thread may use it.
class RateLimited {
 public:
  using Clock = logger::RateLimited::Clock;

  explicit RateLimited(Clock::duration period);
  // The same on a clock of the test's.
  RateLimited(Clock::duration period, std::function<Clock::time_point()> now);
  RateLimited(const RateLimited&) = delete;
  RateLimited& operator=(const RateLimited&) = delete;

  void Log(std::initializer_list<std::string_view> items);
  void Console(std::initializer_list<std::string_view> items);
  // Lines left out since the last one written.
  uint64_t Held() const;

 private:
  // The line of `items` when one goes out now, with the count left out.
  bool Take(std::initializer_list<std::string_view> items, std::string& line);

  const Clock::duration period_;
  const std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  logger::ratelimit_detail::Slot slot_;
};

// Tests watch the lines through a sink (console: true for standard output);
// the lines then go to the sink only. An empty function restores the streams.
using Sink = std::function<void(bool console, const std::string& line)>;
void SetSink(Sink sink);

}  // namespace seriescache::diag
