#include "left/alarmhandlers/alarmHandlersUnit/alarmHandlersUnit.h"

#include <condition_variable>

#include "logger/logger.h"
#include "utils/every.h"
#include "utils/task.h"

namespace left::alarmhandlers::alarmHandlersUnit {
namespace {
const logger::Logger& Log() {
  static const logger::Logger* log = new logger::Logger("AlarmHandlerUnit");
  return *log;
}
}  // namespace

void AlarmHandlerUnit::SetTask(const std::vector<AlarmHandlerSet>& sets) {
  std::lock_guard lk(mu_);
  for (const auto& s : sets) {
    if (!Lookup(s.HandlerType)) {
      Log().Errorf("alarm handler [%s] not found in packages", s.HandlerType);
      continue;
    }
    config_[s.Name] = s;
  }
}

void AlarmHandlerUnit::StartAlarmHandlers(std::stop_token ctx) {
  std::map<std::string, AlarmHandlerSet> config;
  {
    std::lock_guard lk(mu_);
    config.swap(config_);
  }
  for (auto& [name, set] : config) {
    if (set.RelationAlarmTags.empty()) continue;
    Creator create = Lookup(set.HandlerType);
    if (!create) continue;
    auto h = create();
    if (!h) continue;
    if (auto err = h->Start(ctx, set)) {
      if (err->find("no item") == std::string::npos) Log().Errorf("alarm handler [%s] start failure [%v]", name, *err);
      continue;
    }
    std::lock_guard lk(mu_);
    runningPlugins_[name] = std::move(h);
  }
  tasks_.push_back(utils::Go("alarm handlers stop", [this, ctx] {
    utils::WaitForStop(ctx);
    std::map<std::string, std::shared_ptr<IAlarmHandler>> running;
    {
      std::lock_guard g(mu_);
      running.swap(runningPlugins_);
      config_.clear();
    }
    for (auto& [name, h] : running) utils::RunGuarded("alarm handler stop " + name, [&] { h->Stop(); });
  }));
}

std::vector<std::string> AlarmHandlerUnit::RunningKeys() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [k, v] : runningPlugins_) out.push_back(k);
  return out;
}

}  // namespace left::alarmhandlers::alarmHandlersUnit
