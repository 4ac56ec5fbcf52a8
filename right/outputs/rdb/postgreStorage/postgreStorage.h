// The storage kind "postgreSQL": the SQL storage on the driver "postgres".
#pragma once

#include "right/outputs/rdb/baseStorage/baseStorage.h"

namespace right::outputs::rdb::postgreStorage {

class PostgreSQLManager : public baseStorage::BaseStorage {
 public:
  PostgreSQLManager() : BaseStorage("postgres", "postgreSQL") {}
};

// Enters "postgreSQL" in the storage registry.
void Register();

}  // namespace right::outputs::rdb::postgreStorage
