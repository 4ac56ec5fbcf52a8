/*
 * Keeps the latest record of each tag id behind one shared_mutex. Readers take it shared and copy
 * records out. InsertCache is the only writer of records: under the exclusive lock it rounds Good
 * values, applies keep rules to other values, and collects the records that differ from the cache.
 * After releasing the lock it publishes the whole batch on the collect callback and the differing
 * records on the cov callback. The package functions forward to one never-destroyed CacheManager
 * that uses the process-wide registry and the bus publisher.
 */
#include "leftcache/cache/cache.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "eventbus/eventbus.h"
#include "leftcache/structure/structure.h"
#include "utils/strings.h"

namespace leftcache::cache {
// Text without a dot is returned unchanged, so "12" and "1e3" keep their form. Text that has a dot
// and parses is rewritten in fixed notation, so "12.34567" with 3 decimals becomes "12.346".
bool FormatPrecision(std::string& val, int decimals) {
  if (val.find('.') == std::string::npos) return false;
  double v = 0;
  if (!utils::ParseFloat64(val, v)) return false;
  // 400 chars hold the roughly 309 integer digits of the largest double plus sign and decimals. If
  // the text doesn't fit, ec reports it and val is left alone.
  char buf[400];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  if (ec != std::errc()) return false;
  val.assign(buf, p);
  return true;
}

Publisher BusPublisher() {
  return Publisher{[](model::RecordsPtr r) { eventbus::PublishCollectRecords(std::move(r)); },
                   [](model::RecordsPtr r) { eventbus::PublishCOVRecords(std::move(r)); }};
}

CacheManager::CacheManager(IStructure& registry, Publisher publisher)
    : registry_(registry), publisher_(std::move(publisher)) {}

// The order is that of the unordered_map, so it follows no insertion order.
model::Records CacheManager::GetCacheAllTags() {
  std::shared_lock lk(mx_);
  model::Records out;
  out.reserve(dataCache_.size());
  for (const auto& [id, rec] : dataCache_) out.push_back(Record(id, rec));
  return out;
}

model::Records CacheManager::GetCacheDevice(const std::string& device_code) {
  // Lock order: the cache, then the registry (inside GetTagsFromDevice).
  std::shared_lock lk(mx_);
  std::vector<model::TagModel> tags;
  // An unknown device and a device with no tags both give an empty result. Tags that have never
  // been cached are skipped.
  if (!registry_.GetTagsFromDevice(device_code, tags) || tags.empty()) return {};
  model::Records out;
  out.reserve(tags.size());
  for (const auto& t : tags) {
    auto it = dataCache_.find(t.TagId);
    if (it != dataCache_.end()) out.push_back(Record(it->first, it->second));
  }
  return out;
}

bool CacheManager::AnyDeviceRecordWith(const std::string& device_code, uint8_t quality) {
  // Lock order: the cache, then the registry.
  std::shared_lock lk(mx_);
  bool found = false;
  // The visitor returns false on the first match, which stops the walk with `found` true. An
  // unknown device never calls it, leaving `found` false.
  registry_.VisitTagsOfDevice(device_code, [&](const model::TagModel& t) {
    auto it = dataCache_.find(t.TagId);
    found = it != dataCache_.end() && it->second.Status == quality;
    return !found;
  });
  return found;
}

bool CacheManager::GetCacheTag(const std::string& id, model::GoRecord& out, std::string* err) {
  std::shared_lock lk(mx_);
  auto it = dataCache_.find(id);
  if (it == dataCache_.end()) {
    if (err) *err = "not found this tag " + id;
    return false;
  }
  out.Id = it->first;
  out.Status = it->second.Status;
  out.Val = it->second.Val;
  out.Timestamp = it->second.Timestamp;
  return true;
}

model::Records CacheManager::GetCacheTags(const std::vector<std::string>& ids) {
  std::shared_lock lk(mx_);
  model::Records out;
  out.reserve(ids.size());
  // Repeated ids give repeated records, and ids not in the cache are dropped.
  for (const auto& id : ids) {
    auto it = dataCache_.find(id);
    if (it != dataCache_.end()) out.push_back(Record(it->first, it->second));
  }
  return out;
}

void CacheManager::InsertCache(model::Records batch) {
  if (batch.empty()) return;
  model::Records changes;
  changes.reserve(batch.size());
  {
    std::unique_lock lk(mx_);
    for (auto& rec : batch) {
      // Precision goes into the batch itself: CollectDataBus carries it too.
      if (rec.Status == model::QUALITY_GOOD) FormatPrecision(rec.Val, decimals_);

      // A new id gets a default Cached, so `inserted` marks the first record ever seen for it.
      auto [it, inserted] = dataCache_.try_emplace(rec.Id);
      Cached& cached = it->second;
      uint8_t status = rec.Status;
      // `val` points at whichever value will be stored: the received one, the cached last value or
      // the rule's default. This avoids copying the string.
      const std::string* val = &rec.Val;
      if (status != model::QUALITY_GOOD && !keepMap_.empty()) {
        auto k = keepMap_.find(rec.Id);
        if (k != keepMap_.end()) {
          const KeepConf& rule = k->second;
          // For a known id, LastValue keeps the cached value and otherwise the default is used.
          // GoodStatus only restores Good when the cached status was Good.
          if (!inserted) {
            val = rule.LastValue ? &cached.Val : &rule.DefaultVal;
            if (rule.GoodStatus && cached.Status == model::QUALITY_GOOD) status = model::QUALITY_GOOD;
          } else if (!rule.LastValue) {
            val = &rule.DefaultVal;
            if (rule.GoodStatus) status = model::QUALITY_GOOD;
          }
        }
      }
      // A change in timestamp alone isn't a change. Substituted values reach the cache and COV
      // only, while the batch keeps what was received.
      bool changed = inserted || status != cached.Status || *val != cached.Val;
      if (changed) changes.push_back(model::GoRecord{rec.Id, status, *val, rec.Timestamp});
      // Stored changed or not, so the cached timestamp always moves on.
      cached.Status = status;
      // This skips assigning cached.Val to itself when the last value was kept.
      if (val != &cached.Val) cached.Val = *val;
      cached.Timestamp = rec.Timestamp;
    }
  }
  // Published after the lock is gone: a subscriber that reads the cache never
  // waits on this publisher.
  if (publisher_.collect) publisher_.collect(model::MakeRecords(std::move(batch)));
  // The collect callback gets every batch that isn't empty, even when nothing changed.
  if (!changes.empty() && publisher_.cov) publisher_.cov(model::MakeRecords(std::move(changes)));
}

void CacheManager::SetCacheParam(uint8_t precision, KeepMap rules) {
  // Called once at start-up before any task uses the cache; the lock costs
  // nothing then and keeps a late call safe.
  std::unique_lock lk(mx_);
  // Values above 6 are ignored, and uint8_t rules out negatives.
  if (precision <= 6) decimals_ = precision;
  keepMap_ = std::move(rules);
}

std::string CacheManager::Format() {
  std::shared_lock lk(mx_);
  // For example, decimals_ 2 gives "%.2f".
  return "%." + std::to_string(decimals_) + "f";
}

KeepMap CacheManager::Rules() {
  std::shared_lock lk(mx_);
  return keepMap_;
}

ICache& Instance() {
  // Never destroyed: tasks may still insert while the process ends.
  static CacheManager* c = new CacheManager(structure::Instance());
  return *c;
}

model::Records GetCacheAllTags() { return Instance().GetCacheAllTags(); }
model::Records GetCacheDevice(const std::string& device_code) { return Instance().GetCacheDevice(device_code); }
bool AnyDeviceRecordWith(const std::string& device_code, uint8_t quality) {
  return Instance().AnyDeviceRecordWith(device_code, quality);
}
bool GetCacheTag(const std::string& id, model::GoRecord& out, std::string* err) {
  return Instance().GetCacheTag(id, out, err);
}
model::Records GetCacheTags(const std::vector<std::string>& ids) { return Instance().GetCacheTags(ids); }
void InsertCache(model::Records batch) { Instance().InsertCache(std::move(batch)); }
void SetCacheParam(uint8_t precision, KeepMap rules) { Instance().SetCacheParam(precision, std::move(rules)); }

}  // namespace leftcache::cache
