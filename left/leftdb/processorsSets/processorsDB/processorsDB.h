// Looks up a processor's configuration provider and reads its settings.
#pragma once

#include <any>
#include <string>

#include "utils/sqldb/sqldb.h"

namespace left::leftdb::processorsSets::processorsDB {

// False with "not found this [<key>] filter sets in db" for a key without a
// provider, or with the provider's error.
bool AcquireSets(utils::sqldb::DB& db, const std::string& key, std::any& out, std::string* err);

}  // namespace left::leftdb::processorsSets::processorsDB
