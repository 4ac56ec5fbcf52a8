// The device restart of the "Reboot" and "Configure" topics.
//
// A restart never runs inside the message handler: the handler answers first
// (the publish waited for), returns, and the restart follows on a task of its
// own. The MQTT client has then finished with the message, so the broker does
// not deliver the command again after the restart.
#pragma once

#include <mutex>
#include <thread>

namespace right::outputs::mqttService::topics::subTopics {

class DeferredRestart {
 public:
  DeferredRestart() = default;
  ~DeferredRestart();  // waits for a running restart call
  DeferredRestart(const DeferredRestart&) = delete;
  DeferredRestart& operator=(const DeferredRestart&) = delete;

  // Restarts the device (utils::sysApi::Reboot) on a task of its own. While a
  // restart is under way a second request is dropped.
  void Request();

 private:
  std::mutex mu_;
  std::jthread task_;
  bool running_ = false;
};

}  // namespace right::outputs::mqttService::topics::subTopics
