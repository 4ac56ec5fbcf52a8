#include "utils/walltimer.h"

#include <algorithm>

namespace utils {

std::chrono::milliseconds WallJump::Back(WallTime wall, std::chrono::steady_clock::time_point steady) {
  using std::chrono::milliseconds;
  milliseconds back{0};
  if (have_) {
    const auto expected = wall_ + std::chrono::duration_cast<WallTime::duration>(steady - steady_);
    if (wall < expected) back = std::chrono::duration_cast<milliseconds>(expected - wall);
  }
  have_ = true;
  wall_ = wall;
  steady_ = steady;
  return back;
}

void WallTimer::Start(Next next, std::function<void()> fn, std::string name, Lane& lane, Options o) {
  Begin(std::move(next), std::move(fn), std::move(name), &lane, std::move(o));
}

void WallTimer::Start(Next next, std::function<void()> fn, std::string name, RunOn, Options o) {
  Begin(std::move(next), std::move(fn), std::move(name), nullptr, std::move(o));
}

void WallTimer::Begin(Next next, std::function<void()> fn, std::string name, Lane* lane, Options o) {
  Stop();
  next_ = std::move(next);
  fn_ = std::move(fn);
  name_ = std::move(name);
  lane_ = lane;
  o_ = std::move(o);
  if (o_.look <= std::chrono::milliseconds(0)) o_.look = std::chrono::milliseconds(1000);
  lastRun_.reset();
  jump_.Reset();
  const WallTime now = Now();
  jump_.Back(now);
  Follow(now);
}

void WallTimer::Stop() { timer_.Stop(); }

WallTime WallTimer::Now() const { return o_.now ? o_.now() : std::chrono::system_clock::now(); }

void WallTimer::Look() {
  const WallTime now = Now();
  // Set back by more than the limit: the times already run are the old
  // clock's, and the schedule starts again from the new time.
  if (jump_.Back(now) > o_.backLimit) lastRun_.reset();
  if (now < due_) {
    Follow(now);
    return;
  }
  const WallTime due = due_;
  if (lane_) {
    timer_.Arm(
        std::chrono::milliseconds(0), [this, due] { Run(due); }, name_, *lane_);
  } else {
    Run(due);
  }
}

void WallTimer::Run(WallTime due) {
  fn_();
  lastRun_ = due;
  const WallTime now = Now();
  if (jump_.Back(now) > o_.backLimit) lastRun_.reset();
  Follow(now);
}

void WallTimer::Follow(WallTime now) {
  // Never a time at or before the last run, unless the clock went back past
  // the limit since (then lastRun_ is gone).
  const WallTime from = lastRun_ && *lastRun_ > now ? *lastRun_ : now;
  due_ = next_(from);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(due_ - now);
  const auto wait = std::clamp(left, std::chrono::milliseconds(0), o_.look);
  timer_.Arm(
      wait, [this] { Look(); }, name_, RunOn::Loop);
}

}  // namespace utils
