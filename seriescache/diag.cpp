/*
 * Formats diagnostic lines and routes them either to a test sink or to the logger's output and
 * error streams. Log prefixes a local time stamp and Console only joins items with spaces, and
 * both end in Emit. RateLimited decides under its own mutex whether a line goes out, and it
 * appends how many lines were held back.
 */
#include "seriescache/diag.h"

#include <ctime>
#include <mutex>

#include "logger/logger.h"

namespace seriescache::diag {
namespace {

// Function-local statics are built on first use, so any code may log or set the sink without
// depending on static initialization order.
std::mutex& SinkMu() {
  static std::mutex mu;
  return mu;
}

Sink& TheSink() {
  static Sink sink;
  return sink;
}

std::string Join(std::initializer_list<std::string_view> items) {
  std::string line;
  for (auto it : items) {
    if (!line.empty()) line += ' ';
    line += it;
  }
  return line;
}

// The sink is called with the lock held, so SetSink cannot replace it mid-call. The stream writes
// happen after the lock is released.
void Emit(bool console, std::string line) {
  {
    std::lock_guard lk(SinkMu());
    if (TheSink()) {
      TheSink()(console, line);
      return;
    }
  }
  if (console) {
    logger::Console(line);
  } else {
    logger::ConsoleErr(line);
  }
}

}  // namespace

void Log(std::initializer_list<std::string_view> items) {
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // The stamp is "YYYY/MM/DD hh:mm:ss", 19 characters, which fits the 32-byte buffer.
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = stamp;
  for (auto it : items) {
    line += ' ';
    line += it;
  }
  Emit(false, std::move(line));
}

void Console(std::initializer_list<std::string_view> items) { Emit(true, Join(items)); }

RateLimited::RateLimited(Clock::duration period) : RateLimited(period, [] { return Clock::now(); }) {}

RateLimited::RateLimited(Clock::duration period, std::function<Clock::time_point()> now)
    : period_(period), now_(std::move(now)) {}

// The clock is read before locking. The slot then either refuses the line or lets it out with
// `held`, the count left out. With a 10 s period and lines at 0, 1, 5000, 9999 and 10000 ms, the
// fifth goes out ending "(3 more not logged)".
bool RateLimited::Take(std::initializer_list<std::string_view> items, std::string& line) {
  const auto now = now_();
  uint64_t held = 0;
  {
    std::lock_guard lk(mu_);
    if (!slot_.Take(now, period_, held)) return false;
  }
  line = Join(items);
  if (held > 0) line += " (" + std::to_string(held) + " more not logged)";
  return true;
}

void RateLimited::Log(std::initializer_list<std::string_view> items) {
  std::string line;
  // The joined line passes through diag::Log, so it gains the time stamp like an unlimited line.
  if (Take(items, line)) diag::Log({line});
}

void RateLimited::Console(std::initializer_list<std::string_view> items) {
  std::string line;
  if (Take(items, line)) diag::Console({line});
}

// mu_ is mutable so that this const reader can lock it.
uint64_t RateLimited::Held() const {
  std::lock_guard lk(mu_);
  return slot_.held;
}

// Emit checks the function for emptiness, so an empty one sends lines to the streams again.
void SetSink(Sink sink) {
  std::lock_guard lk(SinkMu());
  TheSink() = std::move(sink);
}

}  // namespace seriescache::diag
