// The alarm handler groups of the configuration database.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "utils/sqldb/sqldb.h"

namespace left::leftdb::alarmHandlerSets {

struct DeviceExt {
  std::string Description;
};
struct TagExt {
  std::string Description;
  std::string DeviceCode;
  std::string TagCode;
};

using DeviceExtMap = std::map<std::string, DeviceExt>;
using TagExtMap = std::map<std::string, TagExt>;

struct AlarmHandlerSet {
  std::string Name;
  std::string HandlerType;
  std::vector<std::string> RelationAlarmTags;
  std::string CommunicateConfig;
  // Read once and shared by every group.
  std::shared_ptr<const DeviceExtMap> DeviceExt;
  std::shared_ptr<const TagExtMap> TagExt;
};

// The groups that have at least one related alarm, in row order; empty when
// the tables cannot be read or hold no group.
std::vector<AlarmHandlerSet> GetAlarmHandlerConfig(utils::sqldb::DB& db);

}  // namespace left::leftdb::alarmHandlerSets
