// Configuration providers of the left handlers, by handler key. Each
// handler package adds its provider at start-up.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utils/error.h"
#include "utils/sqldb/sqldb.h"

namespace left::leftdb::handlerSets {

using utils::Error;

class IHandlerSets {
 public:
  virtual ~IHandlerSets() = default;
  // The handler's configuration value (empty any: none) or the error.
  virtual std::pair<std::any, Error> GetSets(utils::sqldb::DB& db) = 0;
};

using Creator = std::function<std::shared_ptr<IHandlerSets>()>;

// The registry (HandlersProvider).
void Add(const std::string& key, Creator creator);
Creator Lookup(const std::string& key);
std::vector<std::string> Keys();

}  // namespace left::leftdb::handlerSets
