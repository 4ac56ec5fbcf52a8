#include "left/handlers/leftHandlersUnit/leftHandlersUnit.h"

#include <condition_variable>

#include "logger/logger.h"
#include "utils/every.h"
#include "utils/task.h"

namespace left::handlers::leftHandlersUnit {
namespace {
const logger::Logger& Log() {
  static const logger::Logger* log = new logger::Logger("LeftHandlerUnit");
  return *log;
}
}  // namespace

void LeftHandlerUnit::SetTask(const std::string& key, std::any conf) {
  if (!Lookup(key)) {
    Log().Errorf("left handler [%s] not found in packages", key);
    return;
  }
  std::lock_guard lk(mu_);
  config_[key] = std::move(conf);
}

void LeftHandlerUnit::StartLeftHandlers(std::stop_token ctx) {
  std::map<std::string, std::any> config;
  {
    std::lock_guard lk(mu_);
    config.swap(config_);
  }
  for (auto& [key, conf] : config) {
    if (!conf.has_value()) continue;
    Creator create = Lookup(key);
    if (!create) continue;
    auto h = create();
    if (!h) continue;
    if (auto err = h->Start(ctx, conf)) {
      if (err->find("no item") == std::string::npos) Log().Errorf("left handler [%s] start failure [%v]", key, *err);
      continue;
    }
    std::lock_guard lk(mu_);
    runningPlugins_[key] = std::move(h);
  }
  tasks_.push_back(utils::Go("left handlers stop", [this, ctx] {
    utils::WaitForStop(ctx);
    std::map<std::string, std::shared_ptr<ILeftHanfler>> running;
    {
      std::lock_guard g(mu_);
      running.swap(runningPlugins_);
      config_.clear();
    }
    for (auto& [key, h] : running) utils::RunGuarded("left handler stop " + key, [&] { h->Stop(); });
  }));
}

std::vector<std::string> LeftHandlerUnit::RunningKeys() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [k, v] : runningPlugins_) out.push_back(k);
  return out;
}

}  // namespace left::handlers::leftHandlersUnit
