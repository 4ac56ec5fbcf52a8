// The storage kind "mysql": the SQL storage on the driver "mysql".
#pragma once

#include "right/outputs/rdb/baseStorage/baseStorage.h"

namespace right::outputs::rdb::mysqlStorage {

class MySQLManager : public baseStorage::BaseStorage {
 public:
  MySQLManager() : BaseStorage("mysql", "mysql") {}
};

// Enters "mysql" in the storage registry.
void Register();

}  // namespace right::outputs::rdb::mysqlStorage
