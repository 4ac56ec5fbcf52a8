// Configuration providers of the processors: each reads one processor's
// settings from the configuration database.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "utils/registry.h"
#include "utils/sqldb/sqldb.h"

namespace left::leftdb::processorsSets {

class IProcessorSets {
 public:
  virtual ~IProcessorSets() = default;
  // The processor's configuration value; false with `err` on failure.
  virtual bool GetSets(utils::sqldb::DB& db, std::any& out, std::string* err) = 0;
};

using Creator = std::function<std::unique_ptr<IProcessorSets>()>;

// Processor key -> provider creator; holds "filter_Rate" from the start.
utils::Registry<Creator>& FilterProvider();
void Add(const std::string& key, Creator creator);

}  // namespace left::leftdb::processorsSets
