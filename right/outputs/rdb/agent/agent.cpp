#include "right/outputs/rdb/agent/agent.h"

#include "right/outputs/rdb/configs/configs.h"
#include "right/outputs/rdb/mysqlStorage/mysqlStorage.h"
#include "right/outputs/rdb/postgreStorage/postgreStorage.h"
#include "right/outputs/rdb/sqlserverStorage/sqlserverStorage.h"

namespace right::outputs::rdb::agent {

Error RDBService::SetConfigure(std::shared_ptr<utils::sqldb::DB> d) {
  db = std::move(d);
  return {};
}

Error RDBService::Start(std::stop_token ctx) {
  std::vector<infos::StorageConfig> rows;
  if (db) rows = configs::GetStorageConfig(*db);
  if (rows.empty()) return "rdb no link is validate";
  size_t started = 0;
  for (const auto& row : rows) {
    Creator create = RdbPlugins().Lookup(row.Name);
    if (!create) continue;  // unknown kinds are skipped silently
    StoragePtr s = create();
    if (!s) continue;
    if (Error e = s->Start(ctx, db, row)) {
      logger::Console("err: " + *e);
      continue;
    }
    std::lock_guard lk(mu_);
    running_.push_back(std::move(s));
    ++started;
  }
  if (started == 0) return "rdb no instance is running";
  return {};
}

void Register() {
  mysqlStorage::Register();
  postgreStorage::Register();
  sqlserverStorage::Register();
  right::outputs::Add("RDB", [] { return std::make_shared<RDBService>(); });
}

}  // namespace right::outputs::rdb::agent
