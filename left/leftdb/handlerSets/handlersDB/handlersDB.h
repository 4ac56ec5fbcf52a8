#pragma once

#include "left/leftdb/handlerSets/handlerSets.h"

namespace left::leftdb::handlerSets::handlersDB {

// Runs the provider registered under `key`; an unregistered key gives no
// value and "not found this [<key>] handler sets in db".
std::pair<std::any, Error> AcquireSets(utils::sqldb::DB& db, const std::string& key);

}  // namespace left::leftdb::handlerSets::handlersDB
