/*
 * Runs the device restart on its own jthread, at most one at a time. running_ blocks overlap and
 * is cleared only when Reboot returns.
 */
#include "right/outputs/mqttService/topics/subTopics/restart.h"

#include "utils/sysApi/reboot.h"
#include "utils/task.h"

namespace right::outputs::mqttService::topics::subTopics {

DeferredRestart::~DeferredRestart() {
  std::jthread t;
  {
    std::lock_guard lk(mu_);
    t = std::move(task_);
  }
  // The join happens outside mu_ because the task locks mu_ after a refused restart.
  if (t.joinable()) t.join();
}

void DeferredRestart::Request() {
  std::jthread old;
  {
    std::lock_guard lk(mu_);
    if (running_) return;
    running_ = true;
    old = std::move(task_);
    task_ = utils::Go("mqtt-restart", [this] {
      utils::sysApi::Reboot();
      // Only a refused restart comes back here.
      std::lock_guard lk(mu_);
      running_ = false;
    });
  }
  if (old.joinable()) old.join();  // a finished earlier (refused) restart
}

}  // namespace right::outputs::mqttService::topics::subTopics
