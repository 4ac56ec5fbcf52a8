// In-memory stand-ins of the tag registry and the latest-value cache, for
// unit tests of code that takes a leftcache::IStructure or ICache.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "leftcache/leftcache.h"

namespace testsupport {

// Only GetTagInfoFromTag, InsertDevices and InsertTag do anything; the other queries return empty
// lists or false whatever was inserted.
class FakeStructure : public leftcache::IStructure {
 public:
  std::vector<std::string> GetChannels() override { return {}; }
  std::vector<std::string> GetDevices() override { return {}; }
  bool GetDevicesFromChannel(const std::string&, std::vector<model::DeviceModel>&, std::string*) override {
    return false;
  }
  // A linear search in insertion order, so with duplicate ids the first inserted tag wins.
  bool GetTagInfoFromTag(const std::string& id, model::TagModel& out, std::string* err) override {
    std::lock_guard lk(mu);
    for (const auto& t : tags)
      if (t.TagId == id) {
        out = t;
        return true;
      }
    if (err) *err = "can not found tag " + id;
    return false;
  }
  bool GetTagsFromDevice(const std::string&, std::vector<model::TagModel>&, std::string*) override { return false; }
  void InsertDevices(const std::string& channel, const std::vector<model::DeviceModel>& devices) override {
    std::lock_guard lk(mu);
    // Each insert replaces the channel's whole device list.
    channels[channel] = devices;
  }
  void InsertTag(const model::TagModel& tag) override {
    std::lock_guard lk(mu);
    tags.push_back(tag);
  }
  // Returns a copy taken under the lock, safe to read while other threads keep inserting.
  std::vector<model::TagModel> Tags() {
    std::lock_guard lk(mu);
    return tags;
  }

  // Guards both containers below; tests reading them directly should take it too.
  std::mutex mu;
  std::map<std::string, std::vector<model::DeviceModel>> channels;  // as last inserted
  std::vector<model::TagModel> tags;                                // in insertion order
};

// Keeps the last record of every tag as given; no precision, no buses.
class FakeCache : public leftcache::ICache {
 public:
  // Records come out sorted by tag id, because the map is ordered.
  model::Records GetCacheAllTags() override {
    std::lock_guard lk(mu);
    model::Records out;
    for (const auto& [k, v] : values) out.push_back(v);
    return out;
  }
  model::Records GetCacheDevice(const std::string&) override { return {}; }
  bool GetCacheTag(const std::string& id, model::GoRecord& out, std::string* err) override {
    std::lock_guard lk(mu);
    auto it = values.find(id);
    if (it == values.end()) {
      if (err) *err = "not found this tag " + id;
      return false;
    }
    out = it->second;
    return true;
  }
  // Ids not in the cache are skipped, so the result may be shorter than `ids` and has no gaps.
  model::Records GetCacheTags(const std::vector<std::string>& ids) override {
    std::lock_guard lk(mu);
    model::Records out;
    for (const auto& id : ids)
      if (auto it = values.find(id); it != values.end()) out.push_back(it->second);
    return out;
  }
  // A later record for the same id overwrites the earlier one; `inserts` counts calls, so an empty
  // batch still adds one.
  void InsertCache(model::Records batch) override {
    std::lock_guard lk(mu);
    for (auto& r : batch) values[r.Id] = std::move(r);
    ++inserts;
  }
  void SetCacheParam(uint8_t, leftcache::KeepMap) override {}

  std::mutex mu;
  std::map<std::string, model::GoRecord> values;
  int inserts = 0;
};

}  // namespace testsupport
