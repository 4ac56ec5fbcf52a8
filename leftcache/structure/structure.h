// The tag structure registry: which input owns each tag, which device it
// belongs to and its object type, and which devices each channel has. Filled
// by the configuration readers during start-up, read afterwards.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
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
  std::shared_mutex mx_;
  std::unordered_map<std::string, std::vector<model::DeviceModel>> channel2Device_;
  std::unordered_map<std::string, std::vector<model::TagModel>> device2Tag_;
  std::unordered_map<std::string, model::TagModel> tag2ExtInfo_;
};

// A registry of its own, for tests and tools; the process uses Instance().
std::unique_ptr<IStructure> NewStructure();

}  // namespace leftcache::structure
