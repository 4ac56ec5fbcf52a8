/*
 * Resolves a handler key to its registered provider and returns that provider's configuration and
 * error.
 */
#include "left/leftdb/handlerSets/handlersDB/handlersDB.h"

#include "logger/sprintf.h"

namespace left::leftdb::handlerSets::handlersDB {

std::pair<std::any, Error> AcquireSets(utils::sqldb::DB& db, const std::string& key) {
  Creator create = Lookup(key);
  // An empty creator and a creator that yields null both give the not-found error.
  auto provider = create ? create() : nullptr;
  if (!provider) return {std::any{}, logger::Sprintf("not found this [%s] handler sets in db", key)};
  return provider->GetSets(db);
}

}  // namespace left::leftdb::handlerSets::handlersDB
