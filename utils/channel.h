// A bounded channel between tasks. Capacity 0 is a hand-over: a send
// completes only when a receiver has taken the value. A timed send that gives
// up leaves nothing behind, so the value is never delivered later.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace utils {

enum class SendStatus { Ok, Timeout, Closed, Stopped };
enum class RecvStatus { Ok, Timeout, Closed, Stopped };

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : cap_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  size_t Capacity() const { return cap_; }

  // Blocks until the value is taken (capacity 0) or buffered.
  SendStatus Send(T v, std::stop_token st = {}) { return SendImpl(std::move(v), st, nullptr); }

  // Gives up at `deadline`; a value that was not taken by then is withdrawn.
  SendStatus SendUntil(T v, std::chrono::steady_clock::time_point deadline, std::stop_token st = {}) {
    return SendImpl(std::move(v), st, &deadline);
  }
  template <class R, class P>
  SendStatus SendFor(T v, std::chrono::duration<R, P> d, std::stop_token st = {}) {
    return SendUntil(std::move(v), std::chrono::steady_clock::now() + d, st);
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
      cv_.notify_all();
      return SendStatus::Ok;
    }
    return SendStatus::Timeout;
  }

  // Waits for a value; nullopt when the channel is closed and drained, or when
  // stop is requested.
  std::optional<T> Recv(std::stop_token st = {}) {
    RecvStatus s;
    return RecvImpl(st, nullptr, &s);
  }
  std::optional<T> RecvUntil(std::chrono::steady_clock::time_point deadline, std::stop_token st = {},
                             RecvStatus* status = nullptr) {
    RecvStatus s;
    return RecvImpl(st, &deadline, status ? status : &s);
  }
  template <class R, class P>
  std::optional<T> RecvFor(std::chrono::duration<R, P> d, std::stop_token st = {}, RecvStatus* status = nullptr) {
    return RecvUntil(std::chrono::steady_clock::now() + d, st, status);
  }
  std::optional<T> TryRecv() {
    std::unique_lock lk(mu_);
    return TakeLocked();
  }

  // Closing wakes every waiter; buffered values can still be received.
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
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
  struct Taken {
    bool taken = false;
  };
  struct Slot {
    T value;
    Taken* flag;  // the waiting sender's flag; null for a TrySend hand-over
  };

  std::optional<T> TakeLocked() {
    if (cap_ > 0) {
      if (buf_.empty()) return std::nullopt;
      T v = std::move(buf_.front());
      buf_.pop_front();
      cv_.notify_all();
      return v;
    }
    if (pending_.empty()) return std::nullopt;
    Slot s = std::move(pending_.front());
    pending_.pop_front();
    if (s.flag) s.flag->taken = true;
    cv_.notify_all();
    return std::move(s.value);
  }

  template <class Pred>
  bool Wait(std::unique_lock<std::mutex>& lk, std::stop_token& st, const std::chrono::steady_clock::time_point* dl,
            Pred pred) {
    // true when pred holds; false on timeout or stop
    if (dl) return cv_.wait_until(lk, st, *dl, pred);
    return cv_.wait(lk, st, pred);
  }

  SendStatus SendImpl(T v, std::stop_token st, const std::chrono::steady_clock::time_point* dl) {
    std::unique_lock lk(mu_);
    if (closed_) return SendStatus::Closed;
    if (cap_ > 0) {
      bool ok = Wait(lk, st, dl, [&] { return closed_ || buf_.size() < cap_; });
      if (closed_) return SendStatus::Closed;
      if (!ok) return st.stop_requested() ? SendStatus::Stopped : SendStatus::Timeout;
      buf_.push_back(std::move(v));
      cv_.notify_all();
      return SendStatus::Ok;
    }
    Taken flag;
    pending_.push_back(Slot{std::move(v), &flag});
    cv_.notify_all();
    bool ok = Wait(lk, st, dl, [&] { return flag.taken || closed_; });
    if (flag.taken) return SendStatus::Ok;
    // withdraw the value: it must never be delivered after we gave up
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->flag == &flag) {
        pending_.erase(it);
        break;
      }
    }
    if (closed_) return SendStatus::Closed;
    (void)ok;
    return st.stop_requested() ? SendStatus::Stopped : SendStatus::Timeout;
  }

  std::optional<T> RecvImpl(std::stop_token st, const std::chrono::steady_clock::time_point* dl, RecvStatus* status) {
    std::unique_lock lk(mu_);
    ++waiting_receivers_;
    bool ok = Wait(lk, st, dl, [&] { return closed_ || (cap_ > 0 ? !buf_.empty() : !pending_.empty()); });
    --waiting_receivers_;
    auto v = TakeLocked();
    if (v) {
      *status = RecvStatus::Ok;
      return v;
    }
    if (closed_) *status = RecvStatus::Closed;
    else if (!ok && st.stop_requested()) *status = RecvStatus::Stopped;
    else *status = RecvStatus::Timeout;
    return std::nullopt;
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> buf_;
  std::deque<Slot> pending_;
  size_t waiting_receivers_ = 0;
  bool closed_ = false;
};

}  // namespace utils
