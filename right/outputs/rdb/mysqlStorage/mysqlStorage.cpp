/*
 * Enters the kind "mysql" in the registry, with a factory that makes a MySQLManager, a BaseStorage
 * on the driver "mysql".
 */
#include "right/outputs/rdb/mysqlStorage/mysqlStorage.h"

namespace right::outputs::rdb::mysqlStorage {

void Register() {
  Add("mysql", [] { return std::make_unique<MySQLManager>(); });
}

}  // namespace right::outputs::rdb::mysqlStorage
