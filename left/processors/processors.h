// Processors: plug-ins that condition values between the inputs and the rest
// of the system, in the read, write and write-result paths.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "model/model.h"
#include "utils/registry.h"

namespace left::processors {

// The module logger of the stage and its processors ("processor").
const logger::Logger& Log();

class IProcessor {
 public:
  virtual ~IProcessor() = default;
  // Scales readings in place.
  virtual void ApplyRead(model::Records& records) = 0;
  // Turns requested values back into device values, in place.
  virtual void ApplyWrite(model::GoWrite& write) = 0;
  // Converts the values of successful write results, in place.
  virtual void ApplyWriteCallback(std::vector<model::GoWriteResult>& results) = 0;
  // Takes the configuration value of the processor's provider; false with
  // `err` set when the value is refused.
  virtual bool SetTask(const std::any& conf, std::string* err) = 0;
};

using Creator = std::function<std::unique_ptr<IProcessor>()>;

// Processor key -> creator; holds "filter_Rate" from the start.
utils::Registry<Creator>& ProcessorsProviders();
// Stores an entry; a later entry under the same key replaces the earlier one.
void Add(const std::string& key, Creator creator);

}  // namespace left::processors
