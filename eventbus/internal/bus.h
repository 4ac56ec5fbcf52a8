// One publish-and-subscribe bus. Publishing never blocks: the value is queued
// for each subscriber and a delivery task per subscription hands it over.
// Each subscriber receives the values in the order they were published, and
// each value is offered for at most one second from its publication; a value
// that is not taken in time is dropped for that subscriber only, with the
// bus's failure text on the console.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "logger/logger.h"
#include "utils/channel.h"
#include "utils/task.h"

namespace eventbus::internal {

constexpr std::chrono::milliseconds kDeliveryWait{1000};

template <class T>
class Bus {
 public:
  using Channel = utils::Chan<T>;
  using ChannelPtr = std::shared_ptr<Channel>;

  explicit Bus(std::string failure_text) : failure_text_(std::move(failure_text)) {}
  ~Bus() {
    std::vector<std::shared_ptr<Pump>> subs;
    {
      std::unique_lock lk(rm_);
      subs.swap(subscribers_);
    }
    for (auto& p : subs) p->Stop();
  }

  void Publish(T v) {
    std::shared_lock lk(rm_);
    if (subscribers_.empty()) return;
    auto deadline = std::chrono::steady_clock::now() + kDeliveryWait;
    for (const auto& p : subscribers_) p->Push(v, deadline);
  }

  void Subscribe(const ChannelPtr& ch) {
    auto p = std::make_shared<Pump>(ch, failure_text_);
    std::unique_lock lk(rm_);
    subscribers_.push_back(std::move(p));
  }

  void Unsubscribe(const ChannelPtr& ch) {
    std::shared_ptr<Pump> removed;
    {
      std::unique_lock lk(rm_);
      for (auto it = subscribers_.begin(); it != subscribers_.end(); ++it) {
        if ((*it)->channel() == ch) {
          removed = *it;
          subscribers_.erase(it);
          break;
        }
      }
    }
    if (removed) removed->Stop();
  }

  size_t SubscriberCount() const {
    std::shared_lock lk(rm_);
    return subscribers_.size();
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

    void Push(const T& v, std::chrono::steady_clock::time_point deadline) {
      bool wake;
      {
        std::lock_guard lk(mu_);
        q_.push_back(Item{v, deadline});
        wake = sleeping_;
      }
      // the delivery task is only woken when it sleeps: a busy one finds the
      // value when it comes back for the next
      if (wake) cv_.notify_one();
    }

    void Stop() {
      if (worker_.joinable()) {
        worker_.request_stop();
        worker_.join();
      }
    }

   private:
    struct Item {
      T value;
      std::chrono::steady_clock::time_point deadline;
    };

    void Run(std::stop_token st) {
      std::stop_callback wake(st, [this] {
        { std::lock_guard g(mu_); }
        cv_.notify_all();
      });
      std::deque<Item> batch;
      for (;;) {
        {
          std::unique_lock lk(mu_);
          while (q_.empty()) {
            if (st.stop_requested()) return;
            sleeping_ = true;
            cv_.wait(lk);
            sleeping_ = false;
          }
          if (st.stop_requested()) return;
          batch.swap(q_);  // take everything queued so far in one go
        }
        for (auto& item : batch) {
          if (std::chrono::steady_clock::now() >= item.deadline) {
            logger::Console(failure_text_);
            continue;
          }
          switch (ch_->SendUntil(std::move(item.value), item.deadline, st)) {
            case utils::SendStatus::Ok: break;
            case utils::SendStatus::Timeout: logger::Console(failure_text_); break;
            case utils::SendStatus::Closed: logger::Console("recovered from send on closed channel"); break;
            case utils::SendStatus::Stopped: return;
          }
        }
        batch.clear();
      }
    }

    ChannelPtr ch_;
    const std::string& failure_text_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Item> q_;
    bool sleeping_ = false;
    std::jthread worker_;
  };

  const std::string failure_text_;
  mutable std::shared_mutex rm_;
  std::vector<std::shared_ptr<Pump>> subscribers_;
};

}  // namespace eventbus::internal
