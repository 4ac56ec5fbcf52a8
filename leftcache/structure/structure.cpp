/*
 * Registers channels, devices and tags, each part under one shared_mutex. Every tag insert appends
 * an Entry that holds its id, type and two interned name indices. A device's list records those
 * entry indices in registration order. Id lookup goes through an open-addressed table of entry
 * index plus one, where 0 marks an empty slot. Linear probing is used, and the size is a power of
 * two kept at least twice the number of distinct ids. Readers copy results out while the lock is
 * held. The package functions forward to one never-destroyed instance.
 */
#include "leftcache/structure/structure.h"

#include <algorithm>
#include <functional>
#include <mutex>

namespace leftcache::structure {

std::vector<std::string> StructureManager::GetChannels() {
  std::shared_lock lk(mx_);
  std::vector<std::string> out;
  out.reserve(channel2Device_.size());
  for (const auto& [name, devices] : channel2Device_) out.push_back(name);
  return out;
}

std::vector<std::string> StructureManager::GetDevices() {
  std::shared_lock lk(mx_);
  std::vector<std::string> out;
  out.reserve(device2Tag_.size());
  for (const auto& [code, tags] : device2Tag_) out.push_back(code);
  return out;
}

// The lists are copied while the lock is held: a later insert may grow the
// stored vector and move its elements.
bool StructureManager::GetDevicesFromChannel(const std::string& channel, std::vector<model::DeviceModel>& out,
                                             std::string* err) {
  std::shared_lock lk(mx_);
  auto it = channel2Device_.find(channel);
  if (it == channel2Device_.end()) {
    if (err) *err = "can not found device from channel " + channel;
    return false;
  }
  out = it->second;
  return true;
}

// Needs the exclusive lock. A name seen before returns its first index, so each Entry stores two
// small indices instead of strings.
uint32_t StructureManager::NameLocked(const std::string& name) {
  auto it = nameIndex_.find(name);
  if (it != nameIndex_.end()) return it->second;
  const auto index = static_cast<uint32_t>(names_.size());
  names_.push_back(name);
  nameIndex_.emplace(names_.back(), index);
  return index;
}

void StructureManager::FillLocked(const Entry& e, model::TagModel& out) const {
  out.TagId = e.id;
  out.DriverName = names_[e.driver];
  out.DeviceCode = names_[e.device];
  out.ObjectType = e.type;
}

// The slot of `id`: where it is, or the free slot where it would go.
std::size_t StructureManager::SlotLocked(std::string_view id) const {
  // The mask needs a power-of-two size. Probing ends because the table is never more than half
  // full, so a free slot always exists.
  const std::size_t mask = tag2ExtInfo_.size() - 1;
  std::size_t i = std::hash<std::string_view>{}(id) & mask;
  while (tag2ExtInfo_[i] != 0 && entries_[tag2ExtInfo_[i] - 1].id != id) i = (i + 1) & mask;
  return i;
}

const StructureManager::Entry* StructureManager::FindLocked(std::string_view id) const {
  // Before the first insert the table is empty, and SlotLocked's mask would wrap around.
  if (tag2ExtInfo_.empty()) return nullptr;
  const uint32_t slot = tag2ExtInfo_[SlotLocked(id)];
  return slot == 0 ? nullptr : &entries_[slot - 1];
}

bool StructureManager::GetTagInfoFromTag(const std::string& id, model::TagModel& out, std::string* err) {
  std::shared_lock lk(mx_);
  const Entry* e = FindLocked(id);
  if (e == nullptr) {
    if (err) *err = "can not found tag " + id;
    return false;
  }
  FillLocked(*e, out);
  return true;
}

bool StructureManager::GetTagsFromDevice(const std::string& device_code, std::vector<model::TagModel>& out,
                                         std::string* err) {
  std::shared_lock lk(mx_);
  auto it = device2Tag_.find(device_code);
  if (it == device2Tag_.end()) {
    if (err) *err = "can not found tag from device " + device_code;
    return false;
  }
  // `out` is overwritten. An id registered twice for the device appears once per registration.
  out.resize(it->second.size());
  for (std::size_t i = 0; i < out.size(); ++i) FillLocked(entries_[it->second[i]], out[i]);
  return true;
}

bool StructureManager::VisitTagsOfDevice(const std::string& device_code,
                                         const std::function<bool(const model::TagModel&)>& fn) {
  std::shared_lock lk(mx_);
  auto it = device2Tag_.find(device_code);
  if (it == device2Tag_.end()) return false;
  model::TagModel t;  // one record refilled: its strings keep their buffers
  for (uint32_t i : it->second) {
    FillLocked(entries_[i], t);
    if (!fn(t)) break;
  }
  return true;
}

void StructureManager::InsertDevices(const std::string& channel, const std::vector<model::DeviceModel>& devices) {
  std::unique_lock lk(mx_);
  // Devices are appended, so repeated calls for a channel accumulate and nothing is deduplicated.
  auto& list = channel2Device_[channel];
  list.insert(list.end(), devices.begin(), devices.end());
}

void StructureManager::InsertTag(const model::TagModel& tag) {
  std::unique_lock lk(mx_);
  // Every call appends an entry, even for an id already present.
  const auto index = static_cast<uint32_t>(entries_.size());
  entries_.push_back(Entry{tag.TagId, NameLocked(tag.DeviceCode), NameLocked(tag.DriverName), tag.ObjectType});
  device2Tag_[tag.DeviceCode].push_back(index);
  // A repeated id points at its latest entry.
  if (2 * (idCount_ + 1) > tag2ExtInfo_.size()) {
    std::vector<uint32_t> old(std::max<std::size_t>(16, 2 * tag2ExtInfo_.size()), 0);
    old.swap(tag2ExtInfo_);
    for (uint32_t slot : old) {
      if (slot != 0) tag2ExtInfo_[SlotLocked(entries_[slot - 1].id)] = slot;
    }
  }
  const std::size_t i = SlotLocked(tag.TagId);
  // idCount_ counts distinct ids. A repeated id only overwrites its slot.
  if (tag2ExtInfo_[i] == 0) ++idCount_;
  tag2ExtInfo_[i] = index + 1;
}

std::unique_ptr<IStructure> NewStructure() { return std::make_unique<StructureManager>(); }

IStructure& Instance() {
  // Never destroyed: tasks may still read it while the process ends.
  static IStructure* s = new StructureManager();
  return *s;
}

std::vector<std::string> GetChannels() { return Instance().GetChannels(); }
std::vector<std::string> GetDevices() { return Instance().GetDevices(); }
bool GetDevicesFromChannel(const std::string& channel, std::vector<model::DeviceModel>& out, std::string* err) {
  return Instance().GetDevicesFromChannel(channel, out, err);
}
bool GetTagInfoFromTag(const std::string& id, model::TagModel& out, std::string* err) {
  return Instance().GetTagInfoFromTag(id, out, err);
}
bool GetTagsFromDevice(const std::string& device_code, std::vector<model::TagModel>& out, std::string* err) {
  return Instance().GetTagsFromDevice(device_code, out, err);
}
void InsertDevices(const std::string& channel, const std::vector<model::DeviceModel>& devices) {
  Instance().InsertDevices(channel, devices);
}
void InsertTag(const model::TagModel& tag) { Instance().InsertTag(tag); }

}  // namespace leftcache::structure
