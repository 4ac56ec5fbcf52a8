// The handle of a bus subscription made with a function: the function runs
// until the handle is cancelled or goes away.
#pragma once

#include <functional>
#include <utility>

namespace eventbus {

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
