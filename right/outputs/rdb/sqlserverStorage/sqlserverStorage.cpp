/*
 * Enters the storage kind "sqlServer" in the registry, with a factory that makes a new
 * MsSQLManager on each call.
 */
#include "right/outputs/rdb/sqlserverStorage/sqlserverStorage.h"

namespace right::outputs::rdb::sqlserverStorage {

void Register() {
  Add("sqlServer", [] { return std::make_unique<MsSQLManager>(); });
}

}  // namespace right::outputs::rdb::sqlserverStorage
