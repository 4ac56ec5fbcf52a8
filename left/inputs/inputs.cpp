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

}  // namespace

const logger::Logger& Log() {
  static const logger::Logger* log = new logger::Logger("inputs");
  return *log;
}

void Add(const std::string& key, Creator creator) { Plugins().Add(key, std::move(creator)); }

Creator Lookup(const std::string& key) { return Plugins().Lookup(key); }

bool IsRegistered(const std::string& key) { return static_cast<bool>(Lookup(key)); }

void SetReadRecordsCh(std::shared_ptr<RecordsChannel> ch) { g_read_ch.store(std::move(ch)); }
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
  return ch->Send(std::move(records)) == utils::SendStatus::Closed;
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
