// Alarm handlers (notifiers): plug-ins that react to published alarms. Each
// notifier package adds its creator under its key at start-up.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "left/leftdb/alarmHandlerSets/alarmHandlerSets.h"
#include "utils/error.h"

namespace left::alarmhandlers {

using utils::Error;
using leftdb::alarmHandlerSets::AlarmHandlerSet;

class IAlarmHandler {
 public:
  virtual ~IAlarmHandler() = default;
  virtual Error Start(std::stop_token ctx, const AlarmHandlerSet& set) = 0;
  virtual void Stop() = 0;
};

using Creator = std::function<std::shared_ptr<IAlarmHandler>()>;

// The registry (AlarmHandlersMap); a later creator under a key replaces the first.
void Add(const std::string& key, Creator creator);
Creator Lookup(const std::string& key);

}  // namespace left::alarmhandlers
