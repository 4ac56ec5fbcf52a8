// A bounded channel between tasks. Capacity 0 is a hand-over: a send
// completes only when a receiver has taken the value. A timed send that gives
// up leaves nothing behind, so the value is never delivered later.
// A receiver that finds nothing, and a hand-over sender whose value was not
// taken at once, look again for a few microseconds before they sleep: values
// that follow each other closely then pass without waking a thread. Values
// that come one at a time are not looked for (see SpinGate): the look would
// cost more than the wake-up it tries to save.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <functional>
#include <optional>
#include <stop_token>
#include <thread>

#include "utils/spin.h"

namespace utils {

enum class SendStatus { Ok, Timeout, Closed, Stopped };
enum class RecvStatus { Ok, Timeout, Closed, Stopped };

template <class T>
class Chan {
  using Clock = std::chrono::steady_clock;

 public:
  explicit Chan(size_t capacity = 0) : cap_(capacity) {}

  // How long a receiver, and a hand-over sender, look before sleeping; after
  // the first kSpinRelax they give the processor away between looks.
  static constexpr std::chrono::microseconds kSpinRelax{2};
  static constexpr std::chrono::microseconds kRecvSpin{10};
  static constexpr std::chrono::microseconds kSendSpin{20};
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  size_t Capacity() const { return cap_; }

  // Blocks until the value is taken (capacity 0) or buffered.
  SendStatus Send(T v, std::stop_token st = {}) { return SendImpl(std::move(v), st, nullptr); }

  // Gives up at `deadline`; a value that was not taken by then is withdrawn.
  SendStatus SendUntil(T v, Clock::time_point deadline, std::stop_token st = {}) {
    return SendImpl(std::move(v), st, &deadline);
  }
  template <class R, class P>
  SendStatus SendFor(T v, std::chrono::duration<R, P> d, std::stop_token st = {}) {
    return SendUntil(std::move(v), Clock::now() + d, st);
  }

  // Never blocks: Ok only when a buffer slot is free or a receiver is waiting.
  SendStatus TrySend(T v) {
    std::unique_lock lk(mu_);
    if (closed_) return SendStatus::Closed;
    if (cap_ > 0 ? buf_.size() < cap_ : waiting_receivers_ > pending_.size()) {
      if (cap_ > 0) {
        buf_.push_back(std::move(v));
      } else {
        pending_.push_back(Slot{std::move(v), nullptr});
      }
      SyncReady();
      lk.unlock();
      recv_cv_.notify_one();
      return SendStatus::Ok;
    }
    return SendStatus::Timeout;
  }

  // Waits for a value; nullopt when the channel is closed and drained, on
  // stop, or at the deadline (see `status`).
  std::optional<T> Recv(std::stop_token st = {}) {
    RecvStatus s;
    return RecvImpl(st, nullptr, &s);
  }
  std::optional<T> RecvUntil(Clock::time_point deadline, std::stop_token st = {}, RecvStatus* status = nullptr) {
    RecvStatus s;
    return RecvImpl(st, &deadline, status ? status : &s);
  }
  template <class R, class P>
  std::optional<T> RecvFor(std::chrono::duration<R, P> d, std::stop_token st = {}, RecvStatus* status = nullptr) {
    return RecvUntil(Clock::now() + d, st, status);
  }
  std::optional<T> TryRecv() {
    std::unique_lock lk(mu_);
    return TakeLocked(lk);
  }

  // Closing wakes every waiter; buffered values can still be received.
  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      closed_hint_.store(true, std::memory_order_release);
    }
    recv_cv_.notify_all();
    send_cv_.notify_all();
  }
  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return cap_ > 0 ? buf_.size() : pending_.size();
  }

 private:
  struct Slot {
    T value;
    std::atomic<bool>* taken;  // the waiting sender's flag; null for TrySend
  };

  // Takes one value; wakes the senders that wait for room or for the take.
  std::optional<T> TakeLocked(std::unique_lock<std::mutex>& lk) {
    std::optional<T> out;
    if (cap_ > 0) {
      if (buf_.empty()) return out;
      out.emplace(std::move(buf_.front()));
      buf_.pop_front();
      SyncReady();
      lk.unlock();
      send_cv_.notify_one();
      return out;
    }
    if (pending_.empty()) return out;
    Slot s = std::move(pending_.front());
    pending_.pop_front();
    SyncReady();
    out.emplace(std::move(s.value));
    if (s.taken) s.taken->store(true, std::memory_order_release);
    lk.unlock();
    if (s.taken) send_cv_.notify_all();
    return out;
  }

  // Waits on `cv` until pred(); false on timeout or stop (pred re-checked).
  template <class Pred>
  bool Wait(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, const std::stop_token& st,
            const Clock::time_point* dl, Pred pred) {
    while (!pred()) {
      if (st.stop_requested()) return false;
      if (dl) {
        if (cv.wait_until(lk, *dl) == std::cv_status::timeout) return pred();
      } else {
        cv.wait(lk);
      }
    }
    return true;
  }

  // Wakes the waiters of this channel when stop is requested. Registered
  // before the lock is taken: the callback itself takes the lock, so a stop
  // that comes between a waiter's check and its wait is not lost.
  struct StopWake {
    StopWake(Chan* c, const std::stop_token& st)
        : cb(st, [c] {
            { std::lock_guard g(c->mu_); }
            c->recv_cv_.notify_all();
            c->send_cv_.notify_all();
          }) {}
    std::stop_callback<std::function<void()>> cb;
  };

  SendStatus SendImpl(T v, std::stop_token st, const Clock::time_point* dl) {
    std::optional<StopWake> wake;
    if (st.stop_possible()) wake.emplace(this, st);
    std::unique_lock lk(mu_);
    if (closed_) return SendStatus::Closed;
    if (cap_ > 0) {
      bool ok = Wait(lk, send_cv_, st, dl, [&] { return closed_ || buf_.size() < cap_; });
      if (closed_) return SendStatus::Closed;
      if (!ok) return st.stop_requested() ? SendStatus::Stopped : SendStatus::Timeout;
      buf_.push_back(std::move(v));
      SyncReady();
      lk.unlock();
      recv_cv_.notify_one();
      return SendStatus::Ok;
    }
    std::atomic<bool> taken{false};
    pending_.push_back(Slot{std::move(v), &taken});
    SyncReady();
    lk.unlock();
    recv_cv_.notify_one();
    // A receiver that is already waiting takes the value within microseconds:
    // look for that briefly before going to sleep, while that pays.
    if (send_gate_.Open()) {
      if (SpinFor([&] { return taken.load(std::memory_order_acquire) || st.stop_requested(); }, kSpinRelax, kSendSpin,
                  dl) &&
          taken.load(std::memory_order_acquire)) {
        send_gate_.Hit();
        return SendStatus::Ok;
      }
      send_gate_.Miss();
    }
    lk.lock();
    Wait(lk, send_cv_, st, dl, [&] { return taken.load(std::memory_order_acquire) || closed_; });
    if (taken.load(std::memory_order_acquire)) return SendStatus::Ok;
    // withdraw the value: it must never be delivered after we gave up
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->taken == &taken) {
        pending_.erase(it);
        SyncReady();
        break;
      }
    }
    if (closed_) return SendStatus::Closed;
    return st.stop_requested() ? SendStatus::Stopped : SendStatus::Timeout;
  }

  std::optional<T> RecvImpl(std::stop_token st, const Clock::time_point* dl, RecvStatus* status) {
    std::optional<StopWake> wake;
    if (st.stop_possible()) wake.emplace(this, st);
    std::unique_lock lk(mu_);
    ++waiting_receivers_;
    bool slept = false;
    if (!closed_ && (cap_ > 0 ? buf_.empty() : pending_.empty()) && !st.stop_requested()) {
      // still counted as waiting, so a TrySend may hand us its value
      slept = true;
      if (recv_gate_.Open()) {
        lk.unlock();
        slept = !SpinFor(
            [&] {
              return ready_.load(std::memory_order_acquire) != 0 || closed_hint_.load(std::memory_order_acquire) ||
                     st.stop_requested();
            },
            kSpinRelax, kRecvSpin, dl);
        slept ? recv_gate_.Miss() : recv_gate_.Hit();
        lk.lock();
      }
    }
    bool ok = Wait(lk, recv_cv_, st, dl, [&] { return closed_ || (cap_ > 0 ? !buf_.empty() : !pending_.empty()); });
    --waiting_receivers_;
    // woken to more than one value: they come closely again, looking pays
    if (slept && (cap_ > 0 ? buf_.size() : pending_.size()) > 1) recv_gate_.Hit();
    bool closed = closed_;
    auto v = TakeLocked(lk);
    if (v) {
      *status = RecvStatus::Ok;
      return v;
    }
    if (closed) *status = RecvStatus::Closed;
    else if (!ok && st.stop_requested()) *status = RecvStatus::Stopped;
    else *status = RecvStatus::Timeout;
    return std::nullopt;
  }

  // Mirrors the count of values ready to be taken, for the spinning receiver;
  // written under mu_.
  void SyncReady() { ready_.store(cap_ > 0 ? buf_.size() : pending_.size(), std::memory_order_release); }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable recv_cv_;
  std::condition_variable send_cv_;
  std::deque<T> buf_;
  std::deque<Slot> pending_;
  size_t waiting_receivers_ = 0;
  bool closed_ = false;
  std::atomic<size_t> ready_{0};
  std::atomic<bool> closed_hint_{false};
  SpinGate recv_gate_;
  SpinGate send_gate_;
};

}  // namespace utils
