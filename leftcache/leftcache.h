// The tag structure registry and the latest-value cache: one process-wide
// object each, reached through the package functions of leftcache/cache and
// leftcache/structure.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/model.h"

namespace leftcache {

// A tag's substitution rule for readings without Good quality.
struct KeepConf {
  bool GoodStatus = false;
  bool LastValue = false;
  std::string DefaultVal;
  bool operator==(const KeepConf&) const = default;
};
using KeepMap = std::unordered_map<std::string, KeepConf>;

class ICache {
 public:
  virtual ~ICache() = default;
  virtual model::Records GetCacheAllTags() = 0;
  // The device's records in the registry's order; empty for an unknown device.
  virtual model::Records GetCacheDevice(const std::string& device_code) = 0;
  // True when any cached record of the device has `quality`; the answer of
  // GetCacheDevice without copying the records.
  virtual bool AnyDeviceRecordWith(const std::string& device_code, uint8_t quality) {
    for (const auto& r : GetCacheDevice(device_code)) {
      if (r.Status == quality) return true;
    }
    return false;
  }
  // A copy of the tag's record; false with "not found this tag <id>".
  virtual bool GetCacheTag(const std::string& id, model::GoRecord& out, std::string* err = nullptr) = 0;
  // Records of the ids the cache holds, in the order of the ids.
  virtual model::Records GetCacheTags(const std::vector<std::string>& ids) = 0;
  // Stores a batch with precision and substitution rules, then publishes it on
  // CollectDataBus and the changed records on COVDataBus.
  virtual void InsertCache(model::Records batch) = 0;
  // Precision 0..6 sets the decimals (others keep the current format); the
  // rules are replaced whatever the precision.
  virtual void SetCacheParam(uint8_t precision, KeepMap rules) = 0;
};

class IStructure {
 public:
  virtual ~IStructure() = default;
  virtual std::vector<std::string> GetChannels() = 0;
  virtual std::vector<std::string> GetDevices() = 0;
  // false with "can not found device from channel <name>".
  virtual bool GetDevicesFromChannel(const std::string& channel, std::vector<model::DeviceModel>& out,
                                     std::string* err = nullptr) = 0;
  // false with "can not found tag <id>".
  virtual bool GetTagInfoFromTag(const std::string& id, model::TagModel& out, std::string* err = nullptr) = 0;
  // false with "can not found tag from device <code>".
  virtual bool GetTagsFromDevice(const std::string& device_code, std::vector<model::TagModel>& out,
                                 std::string* err = nullptr) = 0;
  // Calls `fn` on the device's tags in registration order, under the
  // registry's lock, until it returns false; false for an unknown device.
  // `fn` must not call back into the registry.
  virtual bool VisitTagsOfDevice(const std::string& device_code, const std::function<bool(const model::TagModel&)>& fn) {
    std::vector<model::TagModel> tags;
    if (!GetTagsFromDevice(device_code, tags)) return false;
    for (const auto& t : tags) {
      if (!fn(t)) break;
    }
    return true;
  }
  virtual void InsertDevices(const std::string& channel, const std::vector<model::DeviceModel>& devices) = 0;
  virtual void InsertTag(const model::TagModel& tag) = 0;
};

}  // namespace leftcache

namespace leftcache::structure {
IStructure& Instance();
std::vector<std::string> GetChannels();
std::vector<std::string> GetDevices();
bool GetDevicesFromChannel(const std::string& channel, std::vector<model::DeviceModel>& out, std::string* err = nullptr);
bool GetTagInfoFromTag(const std::string& id, model::TagModel& out, std::string* err = nullptr);
bool GetTagsFromDevice(const std::string& device_code, std::vector<model::TagModel>& out, std::string* err = nullptr);
void InsertDevices(const std::string& channel, const std::vector<model::DeviceModel>& devices);
void InsertTag(const model::TagModel& tag);
}  // namespace leftcache::structure

namespace leftcache::cache {
ICache& Instance();
model::Records GetCacheAllTags();
model::Records GetCacheDevice(const std::string& device_code);
bool AnyDeviceRecordWith(const std::string& device_code, uint8_t quality);
bool GetCacheTag(const std::string& id, model::GoRecord& out, std::string* err = nullptr);
model::Records GetCacheTags(const std::vector<std::string>& ids);
void InsertCache(model::Records batch);
void SetCacheParam(uint8_t precision, KeepMap rules);
}  // namespace leftcache::cache
