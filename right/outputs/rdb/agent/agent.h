// The output "RDB": reads `right_rdb` when it starts and runs one storage per
// enabled row, created by the row's kind through the storage registry.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "right/outputs/outputs.h"
#include "right/outputs/rdb/rdb.h"

namespace right::outputs::rdb::agent {

class RDBService : public IOutputPlugin, public IComplexPlugin {
 public:
  // Keeps the configuration database; always succeeds.
  Error SetConfigure(std::shared_ptr<utils::sqldb::DB> db) override;
  // Starts a storage per row, one after another. Fails with "rdb no link is
  // validate" without rows and "rdb no instance is running" when none
  // started; a storage that fails prints "err: <error>" on standard output.
  Error Start(std::stop_token ctx) override;
  // Does nothing: storages run for the life of the process.
  void Stop() {}

 private:
  std::shared_ptr<utils::sqldb::DB> db;
  std::mutex mu_;
  std::vector<StoragePtr> running_;
};

// Enters "RDB" in the output registry and the SQL storage kinds in the
// storage registry.
void Register();

}  // namespace right::outputs::rdb::agent
