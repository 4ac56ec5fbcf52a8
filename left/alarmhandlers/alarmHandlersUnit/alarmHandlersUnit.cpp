/*
 * Keeps only the configured alarm handler groups whose type has a registered creator, stores them
 * in a PluginUnit keyed by group name, and starts them through that unit, logging each failure.
 */
#include "left/alarmhandlers/alarmHandlersUnit/alarmHandlersUnit.h"

#include "logger/logger.h"

namespace left::alarmhandlers::alarmHandlersUnit {
namespace {
const logger::Logger& Log() {
  // The logger is created once and never freed, so it stays valid through static destruction.
  static const logger::Logger* log = new logger::Logger("AlarmHandlerUnit");
  return *log;
}
}  // namespace

void AlarmHandlerUnit::SetTask(const std::vector<AlarmHandlerSet>& sets) {
  for (const auto& s : sets) {
    // The type lookup is exact, so "Recorder" does not find a creator added as "recorder".
    if (!Lookup(s.HandlerType)) {
      Log().Errorf("alarm handler [%s] not found in packages", s.HandlerType);
      continue;
    }
    unit_.Put(s.Name, s.HandlerType, s);
  }
}

void AlarmHandlerUnit::StartAlarmHandlers(std::stop_token ctx) {
  unit_.Start(
      ctx, [](const AlarmHandlerSet& set) { return !set.RelationAlarmTags.empty(); },
      [](const std::string& name, const std::string& err) {
        Log().Errorf("alarm handler [%s] start failure [%v]", name, err);
      });
}

std::vector<std::string> AlarmHandlerUnit::RunningKeys() const { return unit_.RunningKeys(); }

}  // namespace left::alarmhandlers::alarmHandlersUnit
