// Keeps the configured left handlers, starts them and stops them when the
// start context ends.
#pragma once

#include <any>
#include <stop_token>
#include <string>
#include <vector>

#include "left/handlers/handlers.h"
#include "utils/pluginunit.h"

namespace left::handlers::leftHandlersUnit {

class LeftHandlerUnit {
 public:
  LeftHandlerUnit() : unit_("left handler", Lookup) {}
  // The stop task ends with the start context: end it first.
  ~LeftHandlerUnit() = default;
  LeftHandlerUnit(const LeftHandlerUnit&) = delete;
  LeftHandlerUnit& operator=(const LeftHandlerUnit&) = delete;

  void SetTask(const std::string& key, std::any conf);
  void StartLeftHandlers(std::stop_token ctx);
  std::vector<std::string> RunningKeys() const;

 private:
  utils::PluginUnit<ILeftHanfler, std::any> unit_;
};

}  // namespace left::handlers::leftHandlersUnit
