// The tag structure registry: which input owns each tag, which device it
// belongs to and its object type, and which devices each channel has. Filled
// by the configuration readers during start-up, read afterwards.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "leftcache/leftcache.h"

namespace leftcache::structure {

class StructureManager final : public IStructure {
 public:
  std::vector<std::string> GetChannels() override;
  std::vector<std::string> GetDevices() override;
  bool GetDevicesFromChannel(const std::string& channel, std::vector<model::DeviceModel>& out,
                             std::string* err = nullptr) override;
  bool GetTagInfoFromTag(const std::string& id, model::TagModel& out, std::string* err = nullptr) override;
  bool GetTagsFromDevice(const std::string& device_code, std::vector<model::TagModel>& out,
                         std::string* err = nullptr) override;
  bool VisitTagsOfDevice(const std::string& device_code,
                         const std::function<bool(const model::TagModel&)>& fn) override;
  void InsertDevices(const std::string& channel, const std::vector<model::DeviceModel>& devices) override;
  void InsertTag(const model::TagModel& tag) override;

 private:
  // One registered tag. Every insert adds one (a device's list keeps what was
  // inserted for it, the id lookup the latest); driver and device are names
  // of the pool, so each is stored once however many tags share it.
  struct Entry {
    std::string id;
    uint32_t device;
    uint32_t driver;
    model::ObjectType type;
  };
  uint32_t NameLocked(const std::string& name);
  void FillLocked(const Entry& e, model::TagModel& out) const;

  std::shared_mutex mx_;
  std::unordered_map<std::string, std::vector<model::DeviceModel>> channel2Device_;
  // In insert order; the lookups below refer to entries by number. A deque
  // grows without the spare half a vector keeps.
  std::deque<Entry> entries_;
  std::deque<std::string> names_;  // device codes and driver names, never moved
  std::unordered_map<std::string_view, uint32_t> nameIndex_;
  std::unordered_map<std::string, std::vector<uint32_t>> device2Tag_;
  // The id lookup: open addressing over entry numbers (plus one; 0 is a free
  // slot), at most half full, a probe comparing the entry's id. Four bytes a
  // slot instead of a hash node per tag.
  std::vector<uint32_t> tag2ExtInfo_;
  std::size_t idCount_ = 0;
  std::size_t SlotLocked(std::string_view id) const;
  const Entry* FindLocked(std::string_view id) const;
};

// A registry of its own, for tests and tools; the process uses Instance().
std::unique_ptr<IStructure> NewStructure();

}  // namespace leftcache::structure
