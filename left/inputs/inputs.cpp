#include "left/inputs/inputs.h"

#include <atomic>
#include <mutex>

#include "eventbus/eventbus.h"
#include "utils/registry.h"

namespace left::inputs {
namespace {

utils::Registry<Creator>& Plugins() {
  static auto* r = new utils::Registry<Creator>();
  return *r;
}

// The queues are read by every hand-over; they are swapped rarely.
std::atomic<std::shared_ptr<RecordsChannel>> g_read_ch;
std::atomic<std::shared_ptr<WriteResultChannel>> g_result_ch;
std::atomic<std::shared_ptr<const WriteResultHandler>> g_result_fn;

// Direct hand-over: batches queued on the read queue and batches its
// consumer has taken and finished; equal when nothing waits in between.
std::atomic<uint64_t> g_sent{0};
std::atomic<uint64_t> g_done{0};
std::mutex& TurnLock() {
  static auto* mu = new std::mutex();
  return *mu;
}
// under TurnLock
std::shared_ptr<const DirectReader> g_direct;
const void* g_direct_owner = nullptr;

}  // namespace

const logger::Logger& Log() {
  static const logger::Logger* log = new logger::Logger("inputs");
  return *log;
}

void Add(const std::string& key, Creator creator) { Plugins().Add(key, std::move(creator)); }

Creator Lookup(const std::string& key) { return Plugins().Lookup(key); }

bool IsRegistered(const std::string& key) { return static_cast<bool>(Lookup(key)); }

void SetReadRecordsCh(std::shared_ptr<RecordsChannel> ch) {
  std::lock_guard turn(TurnLock());
  g_read_ch.store(std::move(ch));
  // what waited on an earlier queue is never taken
  g_done.store(g_sent.load());
}

void SetDirectReader(DirectReader fn, const void* owner) {
  std::lock_guard turn(TurnLock());
  g_direct = fn ? std::make_shared<const DirectReader>(std::move(fn)) : nullptr;
  g_direct_owner = owner;
}

void ClearDirectReader(const void* owner) {
  std::lock_guard turn(TurnLock());
  if (g_direct_owner != owner) return;
  g_direct = nullptr;
  g_direct_owner = nullptr;
}

ReadTurn::ReadTurn() { TurnLock().lock(); }
ReadTurn::~ReadTurn() {
  g_done.fetch_add(1, std::memory_order_relaxed);
  TurnLock().unlock();
}

void SetWriteResultCh(std::shared_ptr<WriteResultChannel> ch) {
  g_result_fn.store(nullptr);
  g_result_ch.store(std::move(ch));
}
void SetWriteResultHandler(WriteResultHandler fn) {
  g_result_ch.store(nullptr);
  g_result_fn.store(fn ? std::make_shared<const WriteResultHandler>(std::move(fn)) : nullptr);
}
std::shared_ptr<RecordsChannel> ReadRecordsCh() { return g_read_ch.load(); }
std::shared_ptr<WriteResultChannel> WriteResultCh() { return g_result_ch.load(); }

std::mutex& ReadLock() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

bool safeSendReadRecords(model::RecordsPtr records) {
  auto ch = g_read_ch.load();
  if (!ch) {
    // An input may answer a write with a reading before the read path exists.
    Log().Warningf("read queue not ready, %d records dropped", records ? records->size() : 0);
    return false;
  }
  g_sent.fetch_add(1, std::memory_order_relaxed);
  const auto st = ch->Send(std::move(records));
  if (st != utils::SendStatus::Ok) g_sent.fetch_sub(1, std::memory_order_relaxed);
  return st == utils::SendStatus::Closed;
}

bool safeSendWriteResults(WriteResults results) {
  if (auto fn = g_result_fn.load()) {
    (*fn)(std::move(results));
    return false;
  }
  auto ch = g_result_ch.load();
  if (!ch) {
    Log().Warningf("write result queue not ready, %d results dropped", results.size());
    return false;
  }
  return ch->Send(std::move(results)) == utils::SendStatus::Closed;
}

void ReadStructCallback(model::RecordsPtr records) {
  std::lock_guard lk(ReadLock());
  safeSendReadRecords(std::move(records));
}

bool TryReadStructCallback(const model::RecordsPtr& records) {
  std::unique_lock lk(ReadLock(), std::try_to_lock);
  if (!lk.owns_lock()) return false;
  {
    std::unique_lock turn(TurnLock(), std::try_to_lock);
    // Counts change only under the turn, or (sent) under the hand-over lock
    // held here: equal means the consumer has nothing before this batch.
    if (turn.owns_lock() && g_direct && g_done.load(std::memory_order_relaxed) == g_sent.load(std::memory_order_relaxed)) {
      auto fn = g_direct;
      lk.unlock();  // later hand-overs queue behind this batch
      (*fn)(records);
      return true;
    }
  }
  auto ch = g_read_ch.load();
  if (!ch) return false;
  g_sent.fetch_add(1, std::memory_order_relaxed);
  if (ch->TrySend(records) == utils::SendStatus::Ok) return true;
  g_sent.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

void ReadStructCallback(model::Records records) { ReadStructCallback(model::MakeRecords(std::move(records))); }

void WriteStructCallback(WriteResults results) { safeSendWriteResults(std::move(results)); }

WriteResults FailedResults(const std::vector<model::GoWriteItem>& items) {
  WriteResults out;
  out.reserve(items.size());
  for (const auto& it : items) out.push_back(model::GoWriteResult{it.TagId, it.TagValue, false});
  return out;
}

void PublishResults(const WriteResults& results) {
  for (const auto& r : results) eventbus::PublishWriteResult(r);
}

}  // namespace left::inputs
