// Keeps the configured left handlers, starts them and stops them when the
// start context ends.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "left/handlers/handlers.h"

namespace left::handlers::leftHandlersUnit {

class LeftHandlerUnit {
 public:
  LeftHandlerUnit() = default;
  // The stop task ends with the start context: end it first.
  ~LeftHandlerUnit() = default;
  LeftHandlerUnit(const LeftHandlerUnit&) = delete;
  LeftHandlerUnit& operator=(const LeftHandlerUnit&) = delete;

  void SetTask(const std::string& key, std::any conf);
  void StartLeftHandlers(std::stop_token ctx);
  std::vector<std::string> RunningKeys() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::any> config_;
  std::map<std::string, std::shared_ptr<ILeftHanfler>> runningPlugins_;
  std::vector<std::jthread> tasks_;
};

}  // namespace left::handlers::leftHandlersUnit
