// What a bus delivers, kept for a test to read: Recorder holds the values
// another thread hands over, in order and without bound (so the one who
// hands over never waits, and a subscriber that records never misses a
// value); BusTap is a Recorder fed by a bus subscription for its lifetime.
//
//   testsupport::BusTap<model::GoWriteResult> results(eventbus::SubscribeWriteResult);
//   auto r = results.Next(2s);
//
// The limits of the waits are kTimeScale times as long in a sanitizer build
// (timescale.h).
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "eventbus/subscription.h"
#include "tests/support/timescale.h"

namespace testsupport {

template <class T>
class Recorder {
 public:
  using Duration = std::chrono::steady_clock::duration;

  void Add(const T& v) {
    {
      std::lock_guard lk(mu_);
      all_.push_back(v);
    }
    cv_.notify_all();
  }

  // The next value not yet taken, waiting up to `limit` for it.
  std::optional<T> Next(Duration limit = std::chrono::seconds(2)) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, Scaled(limit), [&] { return taken_ < all_.size(); })) return std::nullopt;
    return all_[taken_++];
  }
  // The next `n` values not yet taken; fewer when they did not all come
  // within `limit`.
  std::vector<T> Take(size_t n, Duration limit = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, Scaled(limit), [&] { return all_.size() - taken_ >= n; });
    const size_t end = std::min(all_.size(), taken_ + n);
    std::vector<T> out(all_.begin() + taken_, all_.begin() + end);
    taken_ = end;
    return out;
  }
  // The values not yet taken and those that come until none came for `quiet`.
  std::vector<T> Drain(Duration quiet = std::chrono::milliseconds(150)) {
    std::vector<T> out;
    while (auto v = Next(quiet)) out.push_back(std::move(*v));
    return out;
  }

  // Every value recorded so far, taken or not.
  std::vector<T> Values() const {
    std::lock_guard lk(mu_);
    return all_;
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return all_.size();
  }
  // Whether `n` values were recorded in all within `limit`.
  bool WaitFor(size_t n, Duration limit = std::chrono::seconds(5)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, Scaled(limit), [&] { return all_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> all_;
  size_t taken_ = 0;
};

template <class T>
class BusTap : public Recorder<T> {
 public:
  using Fn = std::function<void(const T&)>;
  // One of the process buses' eventbus::Subscribe* functions: the tap is
  // called on a delivery task of its own.
  explicit BusTap(eventbus::Subscription (*subscribe)(Fn, size_t, const std::string&))
      : sub_(subscribe([this](const T& v) { this->Add(v); }, 0, "bus-tap")) {}
  // Any other way to subscribe a function, e.g. with eventbus::Posted.
  template <class S>
  requires std::is_invocable_r_v<eventbus::Subscription, S, Fn>
  explicit BusTap(S subscribe) : sub_(subscribe([this](const T& v) { this->Add(v); })) {}

  // Ends the subscription: nothing is recorded once it returns.
  void Cancel() { sub_.Cancel(); }

 private:
  eventbus::Subscription sub_;  // ends before what it records into
};

}  // namespace testsupport
