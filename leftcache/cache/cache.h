// The latest-value cache: the last record of every tag that has reported,
// with the configured precision and substitution rules applied on the way in.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "leftcache/leftcache.h"

namespace leftcache::cache {

// Where a stored batch goes: by default CollectDataBus and COVDataBus.
struct Publisher {
  std::function<void(model::RecordsPtr)> collect;
  std::function<void(model::RecordsPtr)> cov;
};
Publisher BusPublisher();

class CacheManager final : public ICache {
 public:
  // `registry` answers GetCacheDevice; it must outlive the cache.
  explicit CacheManager(IStructure& registry, Publisher publisher = BusPublisher());
  CacheManager(const CacheManager&) = delete;
  CacheManager& operator=(const CacheManager&) = delete;

  model::Records GetCacheAllTags() override;
  model::Records GetCacheDevice(const std::string& device_code) override;
  bool AnyDeviceRecordWith(const std::string& device_code, uint8_t quality) override;
  bool GetCacheTag(const std::string& id, model::GoRecord& out, std::string* err = nullptr) override;
  model::Records GetCacheTags(const std::vector<std::string>& ids) override;
  void InsertCache(model::Records batch) override;
  void SetCacheParam(uint8_t precision, KeepMap rules) override;

  // The number format of Good decimal values ("%.3f") and the rules in force.
  std::string Format();
  KeepMap Rules();

 private:
  IStructure& registry_;
  Publisher publisher_;
  std::shared_mutex mx_;  // guards dataCache_, decimals_ and keepMap_
  // A tag's latest record without its id: the key is the id (kept once).
  struct Cached {
    uint8_t Status = 0;
    std::string Val;
    int64_t Timestamp = 0;
  };
  static model::GoRecord Record(const std::string& id, const Cached& c) {
    return model::GoRecord{id, c.Status, c.Val, c.Timestamp};
  }
  std::unordered_map<std::string, Cached> dataCache_;
  int decimals_ = 3;
  KeepMap keepMap_;
};

// Rewrites a Good value that contains "." and parses as a number with
// `decimals` fixed decimals; other values are left alone. True when changed.
bool FormatPrecision(std::string& val, int decimals);

}  // namespace leftcache::cache
