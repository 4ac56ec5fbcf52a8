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
//
// A subscriber gives a function, which its delivery task calls: one thread
// per subscriber. A value counts as taken when the call starts; a
// subscription may hold a backlog of values taken but not yet called for,
// so that a slow call does not lose a burst. A slow or stuck function makes
// only its own subscriber miss values, and holds no more than its backlog
// and the values still within their second: while a call runs, the
// publishers do the subscription's bookkeeping for it, taking into its
// backlog what has room and dropping what is past its second.
//
// A function that never blocks may be called from handlers posted to an
// executor instead (the loop, a strand, the worker pool): no thread at all.
// Such a subscription sleeps while it has taken everything; the publisher
// that finds it asleep posts one handler, which calls the function for what
// the log holds (a bounded number of values a turn, so that the executor
// serves its other handlers) and goes to sleep again when it has caught up.
// Only one handler is outstanding at a time, so calls are in order and never
// at once. While no handler runs, the publishers let go what is past its
// second for it, as for a function in a long call.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

#include "eventbus/subscription.h"
#include "logger/logger.h"
#include "utils/runtime.h"
#include "utils/spin.h"
#include "utils/task.h"

namespace eventbus::internal {

constexpr std::chrono::milliseconds kDeliveryWait{1000};

template <class T>
class Bus {
  using Clock = std::chrono::steady_clock;

 public:
  using Callback = std::function<void(const T&)>;

  explicit Bus(std::string failure_text) : failure_text_(std::move(failure_text)) {}
  ~Bus() {
    std::vector<std::shared_ptr<Pump>> subs;
    {
      std::lock_guard lk(sm_);
      subs.swap(subscribers_);
    }
    for (auto& p : subs) p->Stop();
    std::vector<std::shared_ptr<Poster>> posted;
    {
      std::lock_guard lk(sm_);
      posted.swap(posters_);
    }
    for (auto& p : posted) p->Stop();
    // a delivery task that was ended from its own call is let finish
    for (uint32_t n; (n = log_.detached.load(std::memory_order_acquire)) != 0;) log_.detached.wait(n);
  }

  void Publish(T v) {
    // a value published while nobody is subscribed is lost
    if (log_.subscribers.load(std::memory_order_relaxed) == 0) return;
    log_.Append(std::move(v), Clock::now() + kDeliveryWait);
  }

  // `fn` is called with every value published from now on, in order, on a
  // delivery task of its own named `name`. Up to `backlog` values published
  // while `fn` runs are kept for it beyond their second. An exception from
  // `fn` leaves a panic record and the subscription goes on. The
  // subscription ends with the returned handle; the bus must outlive it.
  Subscription Subscribe(Callback fn, size_t backlog = 0, const std::string& name = "bus-delivery") {
    std::shared_ptr<Pump> p;
    {
      std::lock_guard lk(sm_);
      p = std::make_shared<Pump>(std::move(fn), backlog, failure_text_, log_);
      log_.Join(p.get());
      p->Start(name);
      subscribers_.push_back(p);
    }
    return Subscription([this, w = std::weak_ptr<Pump>(p)] { Remove(w.lock()); });
  }

  // `fn` never blocks: it is called from handlers posted to `how.executor`
  // (the loop when empty), in order and never twice at once; a value that
  // is not called within its second (the executor being busy) is missed
  // with the failure text. `name` names the panic record of a throwing call.
  // The subscription ends with the returned handle; the bus must outlive it.
  Subscription Subscribe(Callback fn, Posted how, const std::string& name = "bus-delivery") {
    boost::asio::any_io_executor ex = how.executor ? how.executor : utils::Loop().get_executor();
    auto p = std::make_shared<Poster>(std::move(fn), std::move(ex), name, failure_text_, log_);
    {
      std::lock_guard lk(sm_);
      log_.JoinPoster(p.get());
      posters_.push_back(p);
    }
    return Subscription([this, w = std::weak_ptr<Poster>(p)] { RemovePoster(w.lock()); });
  }

  size_t SubscriberCount() const {
    std::lock_guard lk(sm_);
    return subscribers_.size() + posters_.size();
  }

 private:
  class Pump;
  class Poster;

  // Takes `p` out of `list`; false when it is not there (the bus is going
  // away and stops it itself).
  template <class P>
  bool Take(std::vector<std::shared_ptr<P>>& list, const std::shared_ptr<P>& p) {
    if (!p) return false;
    std::lock_guard lk(sm_);
    auto it = std::find(list.begin(), list.end(), p);
    if (it == list.end()) return false;
    list.erase(it);
    return true;
  }

  void RemovePoster(const std::shared_ptr<Poster>& p) {
    if (!Take(posters_, p)) return;
    p->Stop();
    log_.LeavePoster(p.get());
  }

  void Remove(const std::shared_ptr<Pump>& p) {
    if (!Take(subscribers_, p)) return;
    p->Stop();
    log_.Leave(p.get());
  }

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

  // A subscription: the log lets it catch up while its call runs (or, for
  // one by posted handler, while no handler runs).
  struct Caller {
    virtual ~Caller() = default;
    // Under the log's lock, at `now`.
    virtual void CatchUp(Clock::time_point now) = 0;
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
        // once a block: what subscribers in a long call can no longer take
        // is let go
        for (Caller* c : callers) c->CatchUp(deadline - kDeliveryWait);
      }
      uint32_t i = tail->filled.load(std::memory_order_relaxed);
      new (tail->storage + i * sizeof(Entry)) Entry{std::move(v), deadline};
      // seq_cst, paired with a sleeping task's: either it sees this entry or
      // we see it asleep
      tail->filled.store(i + 1, std::memory_order_seq_cst);
      // subscriptions by posted handler that sleep get a handler each
      std::shared_ptr<Poster> wake;
      std::vector<std::shared_ptr<Poster>> wake_more;
      if (idle_posters != 0) TakeIdle(wake, wake_more);
      lk.unlock();
      if (sleepers.load(std::memory_order_seq_cst) > 0) {
        wakeups.fetch_add(1, std::memory_order_release);
        utils::WakeAll(wakeups);
      }
      if (wake) {
        Poster::Post(std::move(wake));
        for (auto& p : wake_more) Poster::Post(std::move(p));
      }
    }

    // Under mu.
    void TakeIdle(std::shared_ptr<Poster>& first, std::vector<std::shared_ptr<Poster>>& more) {
      for (Poster* p : posters) {
        if (!p->idle_) continue;
        p->idle_ = false;
        --idle_posters;
        if (!first) {
          first = p->shared_from_this();
        } else {
          more.push_back(p->shared_from_this());
        }
      }
    }

    // Registers a subscription by posted handler, asleep at the end of the
    // log as it is now.
    void JoinPoster(Poster* p) {
      std::lock_guard lk(mu);
      subscribers.fetch_add(1, std::memory_order_relaxed);
      p->at_ = Cursor{tail, tail->filled.load(std::memory_order_relaxed)};
      p->idle_ = true;
      ++idle_posters;
      posters.push_back(p);
      callers.push_back(p);
    }

    void LeavePoster(Poster* p) {
      {
        std::lock_guard lk(mu);
        posters.erase(std::remove(posters.begin(), posters.end(), p), posters.end());
        if (p->idle_) {
          p->idle_ = false;
          --idle_posters;
        }
      }
      Leave(p);
    }

    // Registers a subscription with a delivery task, at the end of the log
    // as it is now.
    void Join(Pump* p) {
      std::lock_guard lk(mu);
      subscribers.fetch_add(1, std::memory_order_relaxed);
      p->at_ = Cursor{tail, tail->filled.load(std::memory_order_relaxed)};
      callers.push_back(p);
    }

    void Leave(Caller* c) {
      std::lock_guard lk(mu);
      callers.erase(std::remove(callers.begin(), callers.end(), c), callers.end());
      // with nobody left, what the log still holds is let go
      if (subscribers.fetch_sub(1, std::memory_order_relaxed) == 1) tail = std::make_shared<Block>();
    }

    void WakeAll() {
      wakeups.fetch_add(1, std::memory_order_release);
      utils::WakeAll(wakeups);
    }

    utils::SpinLock mu;
    std::shared_ptr<Block> tail;   // guarded by mu
    std::shared_ptr<Block> spare;  // guarded by mu
    std::vector<Caller*> callers;  // guarded by mu
    std::vector<Poster*> posters;  // guarded by mu
    uint32_t idle_posters = 0;     // guarded by mu: those of `posters` asleep
    std::atomic<size_t> subscribers{0};
    std::atomic<uint32_t> detached{0};  // delivery tasks ended from their own call, still finishing
    alignas(64) std::atomic<uint32_t> sleepers{0};
    std::atomic<uint32_t> wakeups{0};
  };

  // The delivery task of one subscription: it calls the subscriber's
  // function.
  class Pump final : public Caller, public std::enable_shared_from_this<Pump> {
   public:
    Pump(Callback fn, size_t backlog, const std::string& failure_text, Log& log)
        : fn_(std::move(fn)), backlog_(backlog), failure_text_(failure_text), log_(log), started_(backlog) {}
    ~Pump() override { Stop(); }

    // The task holds the pump until it ends.
    void Start(const std::string& name) {
      worker_ = utils::Go(name, [self = this->shared_from_this()](std::stop_token st) {
        self->Run(st);
        self->Flush();
        if (self->detached_) {
          self->log_.detached.fetch_sub(1, std::memory_order_release);
          self->log_.detached.notify_all();
        }
      });
    }

    // Ends the task and waits for it; from within the subscriber's own call
    // the task ends once that call returns.
    void Stop() {
      if (!worker_.joinable()) return;
      worker_.request_stop();
      if (worker_.get_id() == std::this_thread::get_id()) {
        detached_ = true;
        log_.detached.fetch_add(1, std::memory_order_relaxed);
        worker_.detach();
      } else {
        worker_.join();
      }
    }

   private:
    friend struct Log;
    // How long the delivery task looks for more values before it sleeps
    // (while that pays, see utils::SpinGate).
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
      bool looked = false;
      for (;;) {
        if (st.stop_requested()) return false;
        if (at_.pos < Ready()) return true;
        // look once a wait, while looking pays; not again after a wake-up
        if (!looked && gate_.Open()) {
          looked = true;
          if (utils::SpinFor([&] { return at_.pos < Ready() || st.stop_requested(); }, kIdleRelax, kIdleSpin)) {
            gate_.Hit();
            return !st.stop_requested();
          }
          gate_.Miss();
        }
        looked = true;
        const uint32_t seen = log_.wakeups.load(std::memory_order_acquire);
        log_.sleepers.fetch_add(1, std::memory_order_seq_cst);
        if (at_.pos < Ready() || st.stop_requested()) {
          log_.sleepers.fetch_sub(1, std::memory_order_relaxed);
          continue;
        }
        // returns at once when an append or the stop came after `seen`
        utils::WaitChange(log_.wakeups, seen);
        log_.sleepers.fetch_sub(1, std::memory_order_relaxed);
        // woken to more than one value: they come closely again
        if (Ready() - at_.pos > 1) gate_.Hit();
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

    // Takes from the log what the subscriber can take without a call: with
    // a backlog, the values that have room go to `waiting_`; values that can
    // no longer be taken in time count in `missed_`. Stops at the end of the
    // log or at a value that waits for a call - with room, the call of a
    // waiting value; without backlog, its own call (true: the task's own
    // scan makes it; a publisher's leaves it).
    //
    // Without backlog a value is taken when its call starts within its
    // second. With a backlog of N a value is taken when, before its second
    // was up, fewer than N values taken before it were still waiting for
    // their call, i.e. the call of the N-th taken value before it had begun.
    bool Take(Clock::time_point now, bool own) {
      const size_t n = backlog_;
      for (;;) {
        const uint32_t end = Ready();
        if (at_.pos >= end) return false;
        for (; at_.pos < end; ++at_.pos) {
          Entry& e = at_.block->at(at_.pos);
          if (n == 0) {
            if (now >= e.deadline) {
              ++missed_;
              continue;
            }
            return own;
          }
          if (taken_ >= n) {
            const uint64_t before = taken_ - n;  // must have been called for room
            if (before >= called_) {
              if (now >= e.deadline) {
                ++missed_;
                continue;
              }
              return false;  // room comes with the next call
            }
            if (started_[before % n] >= e.deadline) {
              ++missed_;
              continue;
            }
          }
          waiting_.push_back(e.value);
          ++taken_;
        }
      }
    }

    void NoteMissed() {
      for (; missed_ > 0; --missed_) Note(failure_text_);
    }

    // The deadline from which a publisher has work for a call that runs:
    // that of the next value, or when one published later can expire.
    void SetCatchUpAt(Clock::time_point now) {
      const Clock::time_point at =
          at_.pos < Ready() ? at_.block->at(at_.pos).deadline : now + kDeliveryWait;
      catch_up_at_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
    }

    void CatchUp(Clock::time_point now) override {
      uint8_t s = call_state_.load(std::memory_order_acquire);
      if (s == kIdle) return;
      if (s == kInCall) {
        if (catch_up_at_.load(std::memory_order_relaxed) > now.time_since_epoch().count()) return;
        // the cursor and the backlog are ours until the task takes the lock
        if (!call_state_.compare_exchange_strong(s, kCaughtUp, std::memory_order_acq_rel)) return;
      }
      Take(now, false);
      SetCatchUpAt(now);
    }

    void Call(const T& v) {
      Flush();  // the call may take its time: print what is due first
      SetCatchUpAt(Clock::now());
      call_state_.store(kInCall, std::memory_order_release);
      utils::RunGuarded("bus subscriber", [&] { fn_(v); });
      uint8_t s = kInCall;
      if (!call_state_.compare_exchange_strong(s, kIdle, std::memory_order_acq_rel)) {
        // a publisher caught up for us: its changes are ours through the lock
        std::lock_guard lk(log_.mu);
        call_state_.store(kIdle, std::memory_order_relaxed);
      }
      NoteMissed();
    }

    void Run(std::stop_token st) {
      std::stop_callback wake(st, [this] { log_.WakeAll(); });
      for (;;) {
        if (st.stop_requested() || (waiting_.empty() && !Wait(st))) return;
        const bool call_next = Take(Clock::now(), true);
        NoteMissed();
        if (call_next) {
          // a copy: the block may be let go while the call runs
          T v = at_.block->at(at_.pos).value;
          ++at_.pos;
          Call(v);
        } else if (!waiting_.empty()) {
          T v = std::move(waiting_.front());
          waiting_.pop_front();
          started_[called_ % backlog_] = Clock::now();
          ++called_;
          Call(v);
        } else {
          Flush();
        }
      }
    }

    static constexpr uint8_t kIdle = 0, kInCall = 1, kCaughtUp = 2;

    const Callback fn_;
    const size_t backlog_;
    const std::string& failure_text_;
    Log& log_;
    // Set by Log::Join; the delivery task's own, but a publisher's while it
    // has caught up during a call (call_state_ kCaughtUp, until the task
    // takes the lock).
    Cursor at_;
    std::deque<T> waiting_;                      // taken, not yet called
    std::vector<Clock::time_point> started_;     // call starts of the last taken values, by number
    uint64_t taken_ = 0, called_ = 0;
    uint64_t missed_ = 0;                        // not yet reported
    std::atomic<uint8_t> call_state_{kIdle};
    std::atomic<Clock::rep> catch_up_at_{0};
    std::string console_;
    utils::SpinGate gate_;   // whether looking before sleeping pays
    bool detached_ = false;  // set and read on the task's own thread
    std::jthread worker_;
  };

  // A subscription whose function is called from handlers posted to an
  // executor. Its cursor, backlog of missed values and console lines belong
  // to the running handler, and to the publishers (under the log's lock)
  // while none runs.
  class Poster final : public Caller, public std::enable_shared_from_this<Poster> {
   public:
    Poster(Callback fn, boost::asio::any_io_executor ex, const std::string& name, const std::string& failure_text,
           Log& log)
        : fn_(std::move(fn)), ex_(std::move(ex)), name_(name), failure_text_(failure_text), log_(log) {}

    static void Post(std::shared_ptr<Poster> p) {
      boost::asio::any_io_executor ex = p->ex_;
      boost::asio::post(ex, [p = std::move(p)] { p->Drain(); });
    }

    // Once it returns no call runs and none follows - unless it is called
    // from within the function, which then ends after that call. A handler
    // still queued finds the subscription stopped and touches nothing else.
    void Stop() {
      stopped_.store(true, std::memory_order_release);
      if (in_call_.load(std::memory_order_acquire) == std::this_thread::get_id()) return;
      std::lock_guard call(call_mu_);
    }

   private:
    friend struct Log;
    // Values a handler calls for before it lets the executor serve others.
    static constexpr size_t kTurn = 128;

    uint32_t Ready() {
      for (;;) {
        uint32_t filled = at_.block->filled.load(std::memory_order_seq_cst);
        if (at_.pos < filled || filled < Block::kEntries) return filled;
        if (!at_.block->next_ready.load(std::memory_order_seq_cst)) return filled;
        at_.block = at_.block->next;
        at_.pos = 0;
      }
    }

    // Under the log's lock: while no handler runs, what is past its second
    // is let go.
    void CatchUp(Clock::time_point now) override {
      if (running_ || idle_) return;
      for (uint32_t end = Ready(); at_.pos < end; end = Ready()) {
        if (now < at_.block->at(at_.pos).deadline) return;
        ++missed_;
        ++at_.pos;
      }
    }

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

    void Drain() {
      std::unique_lock call(call_mu_);
      if (stopped_.load(std::memory_order_acquire)) return;
      in_call_.store(std::this_thread::get_id(), std::memory_order_release);
      uint64_t missed;
      {
        std::lock_guard lk(log_.mu);
        running_ = true;
        missed = std::exchange(missed_, 0);
      }
      for (; missed > 0; --missed) Note(failure_text_);
      size_t turn = kTurn;
      bool again = false;
      for (;;) {
        const Clock::time_point now = Clock::now();
        for (uint32_t end = Ready(); at_.pos < end && turn > 0; end = Ready()) {
          --turn;
          Entry& e = at_.block->at(at_.pos);
          if (now >= e.deadline) {
            ++at_.pos;
            Note(failure_text_);
            continue;
          }
          // the cursor holds the block while the call runs
          utils::RunGuarded(name_, [&] { fn_(e.value); });
          ++at_.pos;
          if (stopped_.load(std::memory_order_acquire)) {
            // ended from within the call: the bus may not be touched again
            in_call_.store(std::thread::id(), std::memory_order_release);
            Flush();
            return;
          }
        }
        std::lock_guard lk(log_.mu);
        if (turn == 0) {
          running_ = false;
          again = true;
          break;
        }
        if (at_.pos < Ready()) continue;
        running_ = false;
        idle_ = true;
        ++log_.idle_posters;
        break;
      }
      in_call_.store(std::thread::id(), std::memory_order_release);
      Flush();
      call.unlock();
      if (again) Post(this->shared_from_this());
    }

    const Callback fn_;
    const boost::asio::any_io_executor ex_;
    const std::string name_;
    const std::string& failure_text_;
    Log& log_;
    Cursor at_;               // see above
    uint64_t missed_ = 0;     // under the log's lock: let go by publishers, not yet reported
    bool running_ = false;    // under the log's lock: a handler runs
    bool idle_ = false;       // under the log's lock: caught up, no handler posted
    std::mutex call_mu_;      // held by a running handler
    std::atomic<bool> stopped_{false};
    std::atomic<std::thread::id> in_call_{};
    std::string console_;
  };

  const std::string failure_text_;
  Log log_;
  mutable std::mutex sm_;  // guards subscribers_ and posters_
  std::vector<std::shared_ptr<Pump>> subscribers_;
  std::vector<std::shared_ptr<Poster>> posters_;
};

}  // namespace eventbus::internal
