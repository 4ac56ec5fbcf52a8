#include "left/leftdb/handlerSets/jsSets/jsSets.h"

#include <vector>

#include "left/leftdb/leftdb.h"
#include "model/model.h"

namespace left::leftdb::handlerSets::jsSets {

std::pair<std::any, Error> jsProvider::GetSets(utils::sqldb::DB& db) {
  utils::sqldb::Rows rows;
  std::string err;
  if (!db.Query("SELECT name,runType,param,script FROM left_handler_js WHERE enable=1;", rows, &err)) {
    Log().Error(err);
    return {std::any{}, err};
  }
  std::vector<model::JavascriptSet> out;
  while (rows.Next()) {
    model::JavascriptSet s;
    std::string rerr;
    if (!rows.Text(0, s.Name, &rerr) || !rows.Text(1, s.Type, &rerr) || !rows.Text(2, s.Parameter, &rerr) ||
        !rows.Text(3, s.Script, &rerr)) {
      Log().Error(rerr);
      continue;
    }
    out.push_back(std::move(s));
  }
  if (!rows.Err().empty()) Log().Error(rows.Err());
  return {std::any(std::move(out)), std::nullopt};
}

void Register() {
  handlerSets::Add("js", [] { return std::make_shared<jsProvider>(); });
}

}  // namespace left::leftdb::handlerSets::jsSets
