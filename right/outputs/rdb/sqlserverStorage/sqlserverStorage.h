// The storage kind "sqlServer": the SQL storage on the driver "mssql".
#pragma once

#include "right/outputs/rdb/baseStorage/baseStorage.h"

namespace right::outputs::rdb::sqlserverStorage {

class MsSQLManager : public baseStorage::BaseStorage {
 public:
  MsSQLManager() : BaseStorage("mssql", "sqlServer") {}
};

// Enters "sqlServer" in the storage registry.
void Register();

}  // namespace right::outputs::rdb::sqlserverStorage
