// One publish-and-subscribe bus. Publishing never blocks: the value is queued
// for each subscriber and a delivery task per subscription hands it over.
// Each subscriber receives the values in the order they were published, and
// each value is offered for at most one second from its publication; a value
// that is not taken in time is dropped for that subscriber only, with the
// bus's failure text on the console.
//
// Publishing is the hot path and takes no contended lock: the subscriber
// list is an immutable snapshot that each publishing thread keeps a copy of
// and renews only when the list has changed; the value is appended to each
// subscription's queue under a lock held for the push alone; the delivery
// task is woken only when it sleeps, and takes its whole queue in one go.
// The backlog of a subscription is bounded by time: the delivery task drops
// values one second after their publication, so a stuck subscriber holds at
// most one second of publications.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "logger/logger.h"
#include "utils/channel.h"
#include "utils/spin.h"
#include "utils/task.h"

namespace eventbus::internal {

constexpr std::chrono::milliseconds kDeliveryWait{1000};

// Identifies one subscriber list of one bus; never reused within a process,
// so a thread's copy of a list can be told stale by this number alone.
inline uint64_t NextSnapshotVersion() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

template <class T>
class Bus {
 public:
  using Channel = utils::Chan<T>;
  using ChannelPtr = std::shared_ptr<Channel>;

  explicit Bus(std::string failure_text)
      : failure_text_(std::move(failure_text)), current_(std::make_shared<const Snapshot>()) {
    version_.store(current_->version, std::memory_order_release);
  }
  ~Bus() {
    std::shared_ptr<const Snapshot> old;
    {
      std::lock_guard lk(wm_);
      old = std::exchange(current_, std::make_shared<const Snapshot>());
      version_.store(current_->version, std::memory_order_release);
    }
    for (auto& p : old->pumps) p->Stop();
  }

  void Publish(T v) {
    const Snapshot& s = CurrentSnapshot();
    const size_t n = s.pumps.size();
    if (n == 0) return;
    auto deadline = std::chrono::steady_clock::now() + kDeliveryWait;
    for (size_t i = 0; i + 1 < n; ++i) s.pumps[i]->Push(T(v), deadline);
    s.pumps[n - 1]->Push(std::move(v), deadline);
  }

  void Subscribe(const ChannelPtr& ch) {
    auto p = std::make_shared<Pump>(ch, failure_text_);
    std::lock_guard lk(wm_);
    auto next = std::make_shared<Snapshot>();
    next->pumps = current_->pumps;
    next->pumps.push_back(std::move(p));
    Install(std::move(next));
  }

  void Unsubscribe(const ChannelPtr& ch) {
    std::shared_ptr<Pump> removed;
    {
      std::lock_guard lk(wm_);
      const auto& pumps = current_->pumps;
      auto it = std::find_if(pumps.begin(), pumps.end(), [&](const auto& p) { return p->channel() == ch; });
      if (it == pumps.end()) return;
      removed = *it;
      auto next = std::make_shared<Snapshot>();
      next->pumps.reserve(pumps.size() - 1);
      for (const auto& p : pumps)
        if (p != removed) next->pumps.push_back(p);
      Install(std::move(next));
    }
    removed->Stop();
  }

  size_t SubscriberCount() const {
    std::lock_guard lk(wm_);
    return current_->pumps.size();
  }

 private:
  // The queue and delivery task of one subscription.
  class Pump {
   public:
    Pump(ChannelPtr ch, const std::string& failure_text) : ch_(std::move(ch)), failure_text_(failure_text) {
      worker_ = utils::Go("bus-delivery", [this](std::stop_token st) { Run(st); });
    }
    ~Pump() { Stop(); }

    const ChannelPtr& channel() const { return ch_; }

    void Push(T&& v, std::chrono::steady_clock::time_point deadline) {
      bool wake;
      {
        std::lock_guard lk(qm_);
        if (stopped_) return;  // a publisher that still held the old list
        q_.push_back(Item{std::move(v), deadline});
        queued_.store(true, std::memory_order_relaxed);
        wake = sleeping_;
        sleeping_ = false;
      }
      // the delivery task is only woken when it sleeps: a busy one finds the
      // value when it comes back for the next
      if (wake) {
        wakeups_.fetch_add(1, std::memory_order_release);
        wakeups_.notify_one();
      }
    }

    // Ends the delivery task and drops what is still queued; later pushes
    // are dropped too.
    void Stop() {
      if (worker_.joinable()) {
        worker_.request_stop();
        worker_.join();
      }
      std::vector<Item> rest;
      {
        std::lock_guard lk(qm_);
        stopped_ = true;
        rest.swap(q_);
      }
      ch_.reset();  // a publisher's stale copy of the list must not keep the channel
    }

   private:
    using Clock = std::chrono::steady_clock;
    // How long the delivery task looks for more values before it sleeps.
    static constexpr std::chrono::microseconds kIdleRelax{5};
    static constexpr std::chrono::microseconds kIdleSpin{20};

    struct Item {
      T value;
      Clock::time_point deadline;
    };

    // Moves everything queued into `batch`; false on stop.
    bool Take(std::vector<Item>& batch, const std::stop_token& st) {
      for (;;) {
        const uint32_t seen = wakeups_.load(std::memory_order_acquire);
        if (st.stop_requested()) return false;
        {
          std::lock_guard lk(qm_);
          if (!q_.empty()) {
            batch.swap(q_);
            queued_.store(false, std::memory_order_relaxed);
            return true;
          }
        }
        if (utils::SpinFor([&] { return queued_.load(std::memory_order_relaxed) || st.stop_requested(); },
                           kIdleRelax, kIdleSpin)) {
          continue;
        }
        {
          std::lock_guard lk(qm_);
          if (!q_.empty()) continue;
          sleeping_ = true;
        }
        // returns at once when a push or the stop came after `seen` was read
        wakeups_.wait(seen, std::memory_order_acquire);
      }
    }

    // Console lines are gathered and written together: a subscriber that
    // is gone or stuck then costs one write per batch, not one per value.
    void Note(const std::string& line) {
      console_ += line;
      console_ += '\n';
      if (console_.size() >= 64 * 1024) Flush();
    }
    void Flush() {
      if (console_.empty()) return;
      logger::Console(console_);
      console_.clear();
    }

    void Run(std::stop_token st) {
      std::stop_callback wake(st, [this] {
        wakeups_.fetch_add(1, std::memory_order_release);
        wakeups_.notify_all();
      });
      static const std::string kRecovered = "recovered from send on closed channel";
      std::vector<Item> batch;
      bool closed = false;  // a closed channel never opens again
      while (Take(batch, st)) {
        for (auto& item : batch) {
          if (Clock::now() >= item.deadline) {
            Note(failure_text_);
            continue;
          }
          if (closed) {
            Note(kRecovered);
            continue;
          }
          Flush();  // the send may wait: print what is due first
          switch (ch_->SendUntil(std::move(item.value), item.deadline, st)) {
            case utils::SendStatus::Ok: break;
            case utils::SendStatus::Timeout: Note(failure_text_); break;
            case utils::SendStatus::Closed:
              closed = true;
              Note(kRecovered);
              break;
            case utils::SendStatus::Stopped: Flush(); return;
          }
        }
        batch.clear();
        Flush();
      }
      Flush();
    }

    ChannelPtr ch_;
    const std::string& failure_text_;
    std::string console_;
    std::jthread worker_;

    alignas(64) utils::SpinLock qm_;
    std::vector<Item> q_;         // guarded by qm_
    bool sleeping_ = false;       // guarded by qm_
    bool stopped_ = false;        // guarded by qm_
    std::atomic<bool> queued_{false};
    alignas(64) std::atomic<uint32_t> wakeups_{0};
  };

  struct Snapshot {
    uint64_t version = NextSnapshotVersion();
    std::vector<std::shared_ptr<Pump>> pumps;
  };

  // Called with wm_ held.
  void Install(std::shared_ptr<const Snapshot> next) {
    current_ = std::move(next);
    version_.store(current_->version, std::memory_order_release);
  }

  // The subscriber list as this thread last copied it, renewed when the bus
  // has a newer one. The copy keeps its subscriptions alive while in use.
  const Snapshot& CurrentSnapshot() {
    struct Held {
      const void* bus;
      std::shared_ptr<const Snapshot> snap;
    };
    thread_local std::vector<Held> held;
    const uint64_t v = version_.load(std::memory_order_acquire);
    for (auto& h : held) {
      if (h.bus != this) continue;
      if (h.snap->version != v) {
        std::lock_guard lk(wm_);
        h.snap = current_;
      }
      return *h.snap;
    }
    std::lock_guard lk(wm_);
    held.push_back(Held{this, current_});
    return *held.back().snap;
  }

  const std::string failure_text_;
  mutable std::mutex wm_;                  // held to change the list
  std::shared_ptr<const Snapshot> current_;  // guarded by wm_
  std::atomic<uint64_t> version_{0};
};

}  // namespace eventbus::internal
