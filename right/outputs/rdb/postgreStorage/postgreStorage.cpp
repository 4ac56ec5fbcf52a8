/*
 * Enters the "postgreSQL" kind in the storage registry, with a creator that builds a
 * PostgreSQLManager.
 */
#include "right/outputs/rdb/postgreStorage/postgreStorage.h"

namespace right::outputs::rdb::postgreStorage {

void Register() {
  // Each call of the creator builds a new manager, so no two storages share one.
  Add("postgreSQL", [] { return std::make_unique<PostgreSQLManager>(); });
}

}  // namespace right::outputs::rdb::postgreStorage
