// One publish-and-subscribe bus. Publishing never blocks: the value is
// appended to the bus's log, from which a delivery task per subscription
// hands it over. Each subscriber receives the values in the order they were
// published, and each value is offered for at most one second from its
// publication; a value that is not taken in time is dropped for that
// subscriber only, with the bus's failure text on the console.
//
// Publishing is the hot path: one append under a lock held for the append
// alone, whatever the number of subscribers, and a wake-up only when a
// delivery task sleeps. The log is a chain of fixed blocks; each delivery
// task walks it at its own pace and a block is freed when the last one has
// left it. The backlog is bounded by time: a delivery task drops values one
// second after their publication, so a stuck subscriber holds at most one
// second of publications.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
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

template <class T>
class Bus {
  using Clock = std::chrono::steady_clock;

 public:
  using Channel = utils::Chan<T>;
  using ChannelPtr = std::shared_ptr<Channel>;

  explicit Bus(std::string failure_text) : failure_text_(std::move(failure_text)) {}
  ~Bus() {
    std::vector<std::shared_ptr<Pump>> subs;
    {
      std::lock_guard lk(sm_);
      subs.swap(subscribers_);
    }
    for (auto& p : subs) p->Stop();
  }

  void Publish(T v) {
    // a value published while nobody is subscribed is lost
    if (log_.subscribers.load(std::memory_order_relaxed) == 0) return;
    log_.Append(std::move(v), Clock::now() + kDeliveryWait);
  }

  void Subscribe(const ChannelPtr& ch) {
    std::lock_guard lk(sm_);
    // the new subscriber is served from the end of the log as it is now
    subscribers_.push_back(std::make_shared<Pump>(ch, failure_text_, log_, log_.Join()));
  }

  void Unsubscribe(const ChannelPtr& ch) {
    std::shared_ptr<Pump> removed;
    {
      std::lock_guard lk(sm_);
      auto it = std::find_if(subscribers_.begin(), subscribers_.end(),
                             [&](const auto& p) { return p->channel() == ch; });
      if (it == subscribers_.end()) return;
      removed = std::move(*it);
      subscribers_.erase(it);
      removed->Stop();
      log_.Leave();
    }
  }

  size_t SubscriberCount() const {
    std::lock_guard lk(sm_);
    return subscribers_.size();
  }

 private:
  struct Entry {
    T value;
    Clock::time_point deadline;
  };

  // A fixed block of the log. Entries are written once, under the log's
  // lock, and made visible by `filled`; `next` is set once, before
  // `next_ready`. Both flags are sequentially consistent, like the count of
  // sleeping delivery tasks, so an append never misses a task going to sleep.
  struct Block {
    // small enough that a quiet bus holds few values longer than needed
    static constexpr uint32_t kEntries = 64;
    Block() = default;
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    ~Block() {
      for (uint32_t i = 0, n = filled.load(std::memory_order_relaxed); i < n; ++i) at(i).~Entry();
      // free a long chain that nobody else holds one block at a time, not
      // by recursion
      std::shared_ptr<Block> n = std::move(next);
      while (n && n.use_count() == 1) n = std::move(n->next);
    }
    Entry& at(uint32_t i) { return *std::launder(reinterpret_cast<Entry*>(storage + i * sizeof(Entry))); }

    alignas(Entry) unsigned char storage[kEntries * sizeof(Entry)];
    alignas(64) std::atomic<uint32_t> filled{0};
    std::atomic<bool> next_ready{false};
    std::shared_ptr<Block> next;
  };

  // Where a delivery task stands in the log.
  struct Cursor {
    std::shared_ptr<Block> block;
    uint32_t pos = 0;
  };

  struct Log {
    Log() : tail(std::make_shared<Block>()) {}

    void Append(T&& v, Clock::time_point deadline) {
      std::unique_lock lk(mu);
      while (tail->filled.load(std::memory_order_relaxed) == Block::kEntries) {
        if (!spare) {
          // a new block is made outside the lock
          lk.unlock();
          auto b = std::make_shared<Block>();
          lk.lock();
          if (!spare) spare = std::move(b);
          continue;
        }
        tail->next = std::move(spare);
        tail->next_ready.store(true, std::memory_order_seq_cst);
        tail = tail->next;
      }
      uint32_t i = tail->filled.load(std::memory_order_relaxed);
      new (tail->storage + i * sizeof(Entry)) Entry{std::move(v), deadline};
      // seq_cst, paired with a sleeping task's: either it sees this entry or
      // we see it asleep
      tail->filled.store(i + 1, std::memory_order_seq_cst);
      lk.unlock();
      if (sleepers.load(std::memory_order_seq_cst) > 0) {
        wakeups.fetch_add(1, std::memory_order_release);
        wakeups.notify_all();
      }
    }

    Cursor Join() {
      std::lock_guard lk(mu);
      subscribers.fetch_add(1, std::memory_order_relaxed);
      return Cursor{tail, tail->filled.load(std::memory_order_relaxed)};
    }

    void Leave() {
      std::lock_guard lk(mu);
      // with nobody left, what the log still holds is let go
      if (subscribers.fetch_sub(1, std::memory_order_relaxed) == 1) tail = std::make_shared<Block>();
    }

    void WakeAll() {
      wakeups.fetch_add(1, std::memory_order_release);
      wakeups.notify_all();
    }

    utils::SpinLock mu;
    std::shared_ptr<Block> tail;   // guarded by mu
    std::shared_ptr<Block> spare;  // guarded by mu
    std::atomic<size_t> subscribers{0};
    alignas(64) std::atomic<uint32_t> sleepers{0};
    std::atomic<uint32_t> wakeups{0};
  };

  // The delivery task of one subscription.
  class Pump {
   public:
    Pump(ChannelPtr ch, const std::string& failure_text, Log& log, Cursor at)
        : ch_(std::move(ch)), failure_text_(failure_text), log_(log), at_(std::move(at)) {
      worker_ = utils::Go("bus-delivery", [this](std::stop_token st) { Run(st); });
    }
    ~Pump() { Stop(); }

    const ChannelPtr& channel() const { return ch_; }

    void Stop() {
      if (worker_.joinable()) {
        worker_.request_stop();
        worker_.join();
      }
    }

   private:
    // How long the delivery task looks for more values before it sleeps.
    static constexpr std::chrono::microseconds kIdleRelax{2};
    static constexpr std::chrono::microseconds kIdleSpin{10};

    // The number of entries ready in the current block; moves on to the next
    // block when this one is done.
    uint32_t Ready() {
      for (;;) {
        uint32_t filled = at_.block->filled.load(std::memory_order_seq_cst);
        if (at_.pos < filled || filled < Block::kEntries) return filled;
        if (!at_.block->next_ready.load(std::memory_order_seq_cst)) return filled;
        at_.block = at_.block->next;
        at_.pos = 0;
      }
    }

    // Waits for entries; false on stop.
    bool Wait(const std::stop_token& st) {
      for (;;) {
        if (st.stop_requested()) return false;
        if (utils::SpinFor([&] { return at_.pos < Ready() || st.stop_requested(); }, kIdleRelax, kIdleSpin)) {
          return !st.stop_requested();
        }
        const uint32_t seen = log_.wakeups.load(std::memory_order_acquire);
        log_.sleepers.fetch_add(1, std::memory_order_seq_cst);
        if (at_.pos < Ready() || st.stop_requested()) {
          log_.sleepers.fetch_sub(1, std::memory_order_relaxed);
          continue;
        }
        // returns at once when an append or the stop came after `seen`
        log_.wakeups.wait(seen, std::memory_order_acquire);
        log_.sleepers.fetch_sub(1, std::memory_order_relaxed);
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
      std::stop_callback wake(st, [this] { log_.WakeAll(); });
      static const std::string kRecovered = "recovered from send on closed channel";
      bool closed = false;  // a closed channel never opens again
      while (Wait(st)) {
        for (uint32_t end = Ready(); at_.pos < end; ++at_.pos) {
          Entry& e = at_.block->at(at_.pos);
          if (Clock::now() >= e.deadline) {
            Note(failure_text_);
            continue;
          }
          if (closed) {
            Note(kRecovered);
            continue;
          }
          Flush();  // the send may wait: print what is due first
          switch (ch_->SendUntil(T(e.value), e.deadline, st)) {
            case utils::SendStatus::Ok: break;
            case utils::SendStatus::Timeout: Note(failure_text_); break;
            case utils::SendStatus::Closed:
              closed = true;
              Note(kRecovered);
              break;
            case utils::SendStatus::Stopped: Flush(); return;
          }
        }
        Flush();
      }
      Flush();
    }

    ChannelPtr ch_;
    const std::string& failure_text_;
    Log& log_;
    Cursor at_;  // the delivery task's own
    std::string console_;
    std::jthread worker_;
  };

  const std::string failure_text_;
  Log log_;
  mutable std::mutex sm_;  // guards subscribers_
  std::vector<std::shared_ptr<Pump>> subscribers_;
};

}  // namespace eventbus::internal
