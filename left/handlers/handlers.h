// Left handlers: plug-ins that react to changed tag values and to timers.
// Each handler package adds its creator under its key at start-up.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "utils/error.h"

namespace left::handlers {

using utils::Error;

class ILeftHanfler {
 public:
  virtual ~ILeftHanfler() = default;
  // `conf` is what the handler's configuration provider returned.
  virtual Error Start(std::stop_token ctx, const std::any& conf) = 0;
  virtual void Stop() = 0;
};

using Creator = std::function<std::shared_ptr<ILeftHanfler>()>;

// The registry (LeftHandlersMap); a later creator under a key replaces the first.
void Add(const std::string& key, Creator creator);
Creator Lookup(const std::string& key);

}  // namespace left::handlers
