/*
 * Holds the input registry, the package logger and the hand-over's logic. Producers add batches to
 * `waiting_` under `mu_`, or, through TryRead, carry one themselves when nothing is queued before
 * it. Run's task takes the whole queue at once and calls the reader outside the lock. `carrying_`
 * marks the one thread holding the turn, so at most one thread calls the reader at a time and
 * batches keep their order. Close sets `closed_`, wakes both producers and Run, then waits until
 * any batch being carried is done. The IHandsOver helpers forward to the hand-over, or log a drop
 * when none is set.
 */
#include "left/inputs/inputs.h"

#include "eventbus/eventbus.h"
#include "utils/registry.h"

namespace left::inputs {
namespace {

utils::Registry<Creator>& Plugins() {
  // Allocated and never deleted, so the registry stays valid for calls made during static
  // destruction.
  static auto* r = new utils::Registry<Creator>();
  return *r;
}

}  // namespace

const logger::Logger& Log() {
  static const logger::Logger* log = new logger::Logger("inputs");
  return *log;
}

void Add(const std::string& key, Creator creator) { Plugins().Add(key, std::move(creator)); }

Creator Lookup(const std::string& key) { return Plugins().Lookup(key); }

// Lookup returns an empty creator for an unknown key, which converts to false.
bool IsRegistered(const std::string& key) { return static_cast<bool>(Lookup(key)); }

namespace {
// How long Run looks for a batch before it sleeps (as a channel's receiver).
constexpr std::chrono::microseconds kSpinRelax{2};
constexpr std::chrono::microseconds kSpin{10};
}  // namespace

HandOver::HandOver(size_t capacity) : capacity_(capacity) {}

void HandOver::SetReader(Reader fn) {
  std::lock_guard lk(mu_);
  // The reader is held through a shared_ptr to const, so a carrier can keep its copy after
  // unlocking even if SetReader replaces or clears it meanwhile.
  reader_ = fn ? std::make_shared<const Reader>(std::move(fn)) : nullptr;
  // Batches held before the read path existed go now.
  if (!waiting_.empty()) WakeRun();
}

void HandOver::WakeRun() {
  if (reader_ && runSleeps_ && !carrying_) {
    // Cleared here so that a second wake-up before Run runs again sends no further notify.
    runSleeps_ = false;
    work_.notify_one();
  }
}

void HandOver::SetResultTaker(ResultTaker fn) {
  std::lock_guard lk(mu_);
  results_ = fn ? std::make_shared<const ResultTaker>(std::move(fn)) : nullptr;
}

void HandOver::Read(model::Records batch) { Read(model::MakeRecords(std::move(batch))); }

void HandOver::Read(model::RecordsPtr batch) {
  std::unique_lock lk(mu_);
  // Without a reader nothing drains the queue, so a full queue drops the batch instead of waiting.
  // Example: with capacity 2 and two batches waiting, a third is dropped.
  if (closed_ || (!reader_ && waiting_.size() >= capacity_)) {
    lk.unlock();
    Log().Warningf("read queue not ready, %d records dropped", batch ? batch->size() : 0);
    return;
  }
  if (waiting_.size() >= capacity_) {
    ++roomWaiters_;
    // Run empties the whole queue at once and notifies `room_` only when `roomWaiters_` is above
    // zero.
    room_.wait(lk, [&] { return closed_ || waiting_.size() < capacity_; });
    --roomWaiters_;
    // A batch whose producer was woken by Close is dropped without a warning.
    if (closed_) return;
  }
  waiting_.push_back(std::move(batch));
  queued_.store(waiting_.size(), std::memory_order_release);
  WakeRun();
}

bool HandOver::TryRead(const model::RecordsPtr& batch) {
  std::unique_lock lk(mu_);
  if (closed_) return false;
  // The turn is free and nothing queues before this batch, so carrying it here keeps the
  // producer's order.
  if (reader_ && waiting_.empty() && !carrying_) {
    // Nothing before this batch: it goes through here, in its turn.
    CarryHere(lk, batch);
    return true;
  }
  // A full queue refuses the batch rather than making the producer wait.
  if (waiting_.size() >= capacity_) return false;
  waiting_.push_back(batch);
  queued_.store(waiting_.size(), std::memory_order_release);
  WakeRun();
  return true;
}

void HandOver::CarryHere(std::unique_lock<std::mutex>& lk, const model::RecordsPtr& batch) {
  // Run and other TryRead calls see `carrying_` and queue behind this batch, while producers can
  // still add batches while the lock is released.
  carrying_ = true;
  auto fn = reader_;
  lk.unlock();
  (*fn)(batch);
  lk.lock();
  carrying_ = false;
  // What came meanwhile waits for Run's task; Close may wait for the turn.
  if (!waiting_.empty()) WakeRun();
  idle_.notify_all();
}

void HandOver::Results(WriteResults results) {
  std::shared_ptr<const ResultTaker> fn;
  {
    std::lock_guard lk(mu_);
    fn = results_;
  }
  if (!fn) {
    Log().Warningf("write result queue not ready, %d results dropped", results.size());
    return;
  }
  (*fn)(std::move(results));
}

void HandOver::Run(std::stop_token st) {
  std::stop_callback on_stop(st, [this] { Close(); });
  std::deque<model::RecordsPtr> batches;
  std::unique_lock lk(mu_);
  for (;;) {
    bool looked = false;
    // Run sleeps while the queue is empty, another thread holds the turn, or no reader is set.
    while (!closed_ && (waiting_.empty() || carrying_ || !reader_)) {
      // Run spins at most once per wait, and only when the gate allows it.
      if (!looked && !carrying_ && reader_ && gate_.Open()) {
        // Batches that follow each other closely are found without a
        // wake-up: look briefly before sleeping.
        looked = true;
        lk.unlock();
        const bool found = utils::SpinFor([&] { return queued_.load(std::memory_order_acquire) > 0; }, kSpinRelax,
                                          kSpin);
        found ? gate_.Hit() : gate_.Miss();
        lk.lock();
        continue;
      }
      runSleeps_ = true;
      work_.wait(lk);
      if (!waiting_.empty()) gate_.Hit();  // woke to a queue: traffic is dense again
    }
    runSleeps_ = false;
    if (closed_) {
      // Batches still queued at close are dropped, never carried.
      waiting_.clear();
      return;
    }
    // Everything waiting is taken at once: one wake-up for the lot, and room
    // for the producers while it is carried.
    batches.swap(waiting_);
    // Relaxed ordering is enough here because `mu_` is held; the spin only needs to see later
    // stores from Read and TryRead.
    queued_.store(0, std::memory_order_relaxed);
    carrying_ = true;
    if (roomWaiters_ > 0) room_.notify_all();
    auto fn = reader_;
    lk.unlock();
    for (auto& b : batches) {
      (*fn)(b);
      // The rest of this lot is discarded by the clear below.
      if (st.stop_requested()) break;
    }
    batches.clear();
    lk.lock();
    carrying_ = false;
    idle_.notify_all();
  }
}

void HandOver::Close() {
  std::unique_lock lk(mu_);
  closed_ = true;
  work_.notify_all();
  room_.notify_all();
  // Close waits for a batch being carried on another thread, so after it returns no reader call is
  // still running.
  idle_.wait(lk, [&] { return !carrying_; });
}

size_t HandOver::Waiting() const {
  std::lock_guard lk(mu_);
  return waiting_.size();
}

bool HandOver::Idle() const {
  std::lock_guard lk(mu_);
  return waiting_.empty() && !carrying_;
}

void IHandsOver::ReadStructCallback(model::RecordsPtr records) const {
  if (handOver_) {
    handOver_->Read(std::move(records));
  } else {
    Log().Warningf("read queue not ready, %d records dropped", records ? records->size() : 0);
  }
}

void IHandsOver::ReadStructCallback(model::Records records) const {
  ReadStructCallback(model::MakeRecords(std::move(records)));
}

bool IHandsOver::TryReadStructCallback(const model::RecordsPtr& records) const {
  return handOver_ && handOver_->TryRead(records);
}

void IHandsOver::WriteStructCallback(WriteResults results) const {
  if (handOver_) {
    handOver_->Results(std::move(results));
  } else {
    Log().Warningf("write result queue not ready, %d results dropped", results.size());
  }
}

WriteResults FailedResults(const std::vector<model::GoWriteItem>& items) {
  WriteResults out;
  out.reserve(items.size());
  // Each item becomes a failed result, in the same order as the items.
  for (const auto& it : items) out.push_back(model::ResultOf(it, false));
  return out;
}

void PublishResults(const WriteResults& results) {
  for (const auto& r : results) eventbus::PublishWriteResult(r);
}

}  // namespace left::inputs
