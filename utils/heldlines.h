// Rate-limited lines of one kind whose count is never lost at the end of a
// burst. A logger::RateLimited counts the lines it leaves out into the next
// line of their kind, which never comes once the burst is over. HeldLines
// writes through its own limit and, after a line left out, makes sure that
// those left out are told: once the limit's period after the last line
// written has passed, `tell` gets their count.
//
// The timer lives on one strand: the lines are written and Finish is called
// there only. Each line takes its owner, kept alive (with this object) until
// the timer has ended.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "logger/ratelimit.h"

namespace utils {

class HeldLines {
 public:
  HeldLines(boost::asio::any_io_executor strand, std::function<void(std::uint64_t)> tell)
      : timer_(std::move(strand)), tell_(std::move(tell)) {}

  template <class... A>
  void Errorf(std::shared_ptr<void> owner, const logger::Logger& log, logger::FormatLoc f, const A&... a) {
    limit_.Errorf(log, f, a...);
    Arm(std::move(owner));
  }
  template <class... A>
  void Warningf(std::shared_ptr<void> owner, const logger::Logger& log, logger::FormatLoc f, const A&... a) {
    limit_.Warningf(log, f, a...);
    Arm(std::move(owner));
  }
  // The owner ends: tells what is held at once and ends the timer.
  void Finish() {
    cancelled_ = true;
    timer_.cancel();
    if (const std::uint64_t held = limit_.TakeHeldNow()) tell_(held);
  }

 private:
  void Arm(std::shared_ptr<void> owner) {
    if (armed_ || limit_.Held() == 0) return;
    armed_ = true;
    Wait(std::move(owner), std::chrono::milliseconds(0));
  }
  void Wait(std::shared_ptr<void> owner, logger::RateLimited::Clock::duration d) {
    timer_.expires_after(d);
    timer_.async_wait([this, owner = std::move(owner)](const boost::system::error_code& ec) mutable {
      if (ec || cancelled_) {
        armed_ = false;
        return;
      }
      logger::RateLimited::Clock::duration wait{};
      const std::optional<std::uint64_t> held = limit_.TakeHeld(&wait);
      if (!held) return Wait(std::move(owner), wait);
      armed_ = false;
      if (*held > 0) tell_(*held);
    });
  }

  logger::RateLimited limit_;
  boost::asio::steady_timer timer_;
  const std::function<void(std::uint64_t)> tell_;
  bool armed_ = false;
  bool cancelled_ = false;
};

}  // namespace utils
