// The end of a burst of rate-limited lines. A logger::RateLimited counts the
// lines it leaves out into the next line of their kind, which never comes
// once the burst is over. After each line of the kind (written or left out)
// Arm() makes sure that those left out are told: once the limit's period
// after the last line written has passed, `tell` gets their count.
//
// The timer lives on one strand: Arm and Finish are called there only. Arm
// takes the owner, kept alive (with this object and its limit) until the
// timer has ended.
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
  HeldLines(boost::asio::any_io_executor strand, logger::RateLimited& limit, std::function<void(std::uint64_t)> tell)
      : timer_(std::move(strand)), limit_(limit), tell_(std::move(tell)) {}

  void Arm(std::shared_ptr<void> owner) {
    if (armed_ || limit_.Held() == 0) return;
    armed_ = true;
    Wait(std::move(owner), std::chrono::milliseconds(0));
  }
  // The owner ends: tells what is held at once and ends the timer.
  void Finish() {
    cancelled_ = true;
    timer_.cancel();
    if (const std::uint64_t held = limit_.TakeHeldNow()) tell_(held);
  }

 private:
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

  boost::asio::steady_timer timer_;
  logger::RateLimited& limit_;
  const std::function<void(std::uint64_t)> tell_;
  bool armed_ = false;
  bool cancelled_ = false;
};

}  // namespace utils
