// Keeps the configured alarm handler groups, starts their notifiers and
// stops them when the start context ends.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "left/alarmhandlers/alarmhandlers.h"

namespace left::alarmhandlers::alarmHandlersUnit {

class AlarmHandlerUnit {
 public:
  AlarmHandlerUnit() = default;
  ~AlarmHandlerUnit() = default;
  AlarmHandlerUnit(const AlarmHandlerUnit&) = delete;
  AlarmHandlerUnit& operator=(const AlarmHandlerUnit&) = delete;

  void SetTask(const std::vector<AlarmHandlerSet>& sets);
  void StartAlarmHandlers(std::stop_token ctx);
  std::vector<std::string> RunningKeys() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, AlarmHandlerSet> config_;
  std::map<std::string, std::shared_ptr<IAlarmHandler>> runningPlugins_;
  std::vector<std::jthread> tasks_;
};

}  // namespace left::alarmhandlers::alarmHandlersUnit
