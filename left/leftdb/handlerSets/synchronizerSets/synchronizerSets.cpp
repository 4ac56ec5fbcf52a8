#include "left/leftdb/handlerSets/synchronizerSets/synchronizerSets.h"

#include <vector>

#include "left/leftdb/leftdb.h"
#include "model/model.h"

namespace left::leftdb::handlerSets::synchronizerSets {

std::pair<std::any, Error> synchronizerProvider::GetSets(utils::sqldb::DB& db) {
  utils::sqldb::Rows rows;
  std::string err;
  if (!db.Query("SELECT sourceTag, destTag FROM left_handler_synchronizer where destTag!='';", rows, &err)) {
    Log().Error(err);
    return {std::any{}, err};
  }
  std::vector<model::SyncSet> out;
  while (rows.Next()) {
    model::SyncSet s;
    std::string rerr;
    if (!rows.Text(0, s.SourceTag, &rerr) || !rows.Text(1, s.DestTag, &rerr)) {
      Log().Error(rerr);
      continue;
    }
    out.push_back(std::move(s));
  }
  if (!rows.Err().empty()) Log().Error(rows.Err());
  return {std::any(std::move(out)), std::nullopt};
}

void Register() {
  handlerSets::Add("synchronizer", [] { return std::make_shared<synchronizerProvider>(); });
}

}  // namespace left::leftdb::handlerSets::synchronizerSets
