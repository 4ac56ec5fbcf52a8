// The handle of a bus subscription made with a function: the function runs
// until the handle is cancelled or goes away.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <utility>

namespace eventbus {

// How a function subscriber that never blocks is called: not on a delivery
// task of its own but from handlers posted to `executor` (the loop when
// empty; a strand of it, or the worker pool's executor). Such a subscription
// costs no thread and the bus never waits on it. The function only hands the
// value over (to a strand, a queue, a job on the pool) or does a short piece
// of work that waits on nothing; the promises are the same: the values in
// publication order, never two calls at once, and a value not taken within
// one second of its publication - the executor being busy - is missed by
// this subscriber only, with the bus's failure text.
struct Posted {
  boost::asio::any_io_executor executor;
};

class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& o) noexcept : cancel_(std::exchange(o.cancel_, nullptr)) {}
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      Cancel();
      cancel_ = std::exchange(o.cancel_, nullptr);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { Cancel(); }

  // Ends the subscription. Once it returns the function is never called
  // again, and no call is running - unless Cancel is called from within the
  // function itself, which then ends after that call. Safe to call again.
  void Cancel() {
    if (auto c = std::exchange(cancel_, nullptr)) c();
  }
  bool Active() const { return static_cast<bool>(cancel_); }

 private:
  std::function<void()> cancel_;
};

}  // namespace eventbus
