// Keeps the configured alarm handler groups, starts their notifiers and
// stops them when the start context ends.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "left/alarmhandlers/alarmhandlers.h"
#include "utils/pluginunit.h"

namespace left::alarmhandlers::alarmHandlersUnit {

class AlarmHandlerUnit {
 public:
  AlarmHandlerUnit() : unit_("alarm handler", Lookup) {}
  ~AlarmHandlerUnit() = default;
  AlarmHandlerUnit(const AlarmHandlerUnit&) = delete;
  AlarmHandlerUnit& operator=(const AlarmHandlerUnit&) = delete;

  void SetTask(const std::vector<AlarmHandlerSet>& sets);
  void StartAlarmHandlers(std::stop_token ctx);
  std::vector<std::string> RunningKeys() const;

 private:
  utils::PluginUnit<IAlarmHandler, AlarmHandlerSet> unit_;
};

}  // namespace left::alarmhandlers::alarmHandlersUnit
