// The system handler's configuration provider under "system": registers the
// system tags and the device status tags, and counts the input tags.
#pragma once

#include <any>
#include <utility>

#include "left/leftdb/handlerSets/handlerSets.h"

namespace left::leftdb::handlerSets::systemSets {

class systemProvider final : public IHandlerSets {
 public:
  // The number of rows of left_inputTag (int64_t); registers the tags of
  // left_SystemTag and a status tag for each named device of left_Device
  // under the driver "System" as AI.
  std::pair<std::any, Error> GetSets(utils::sqldb::DB& db) override;

 private:
  void buildSystemInStructure(utils::sqldb::DB& db);
};

// Adds the provider under "system".
void Register();

}  // namespace left::leftdb::handlerSets::systemSets
