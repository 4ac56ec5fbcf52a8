#include "left/leftdb/handlerSets/schedulerSets/schedulerSets.h"

#include <vector>

#include "left/leftdb/leftdb.h"
#include "model/model.h"

namespace left::leftdb::handlerSets::schedulerSets {

std::pair<std::any, Error> schedulerProvider::GetSets(utils::sqldb::DB& db) {
  utils::sqldb::Rows rows;
  std::string err;
  if (!db.Query("SELECT name,start,stop,wday,sets,type FROM left_handler_scheduler WHERE enable=1;", rows, &err)) {
    Log().Error(err);
    return {std::any{}, err};
  }
  std::vector<model::SchedulerSet> out;
  while (rows.Next()) {
    model::SchedulerSet s;
    std::string rerr;
    if (!rows.Text(0, s.Name, &rerr) || !rows.Text(1, s.Start, &rerr) || !rows.Text(2, s.Stop, &rerr) ||
        !rows.Text(3, s.WeekDay, &rerr) || !rows.Text(4, s.Sets, &rerr) || !rows.Int(5, s.ExecuteType, &rerr)) {
      Log().Error(rerr);
      continue;
    }
    out.push_back(std::move(s));
  }
  if (!rows.Err().empty()) Log().Error(rows.Err());
  return {std::any(std::move(out)), std::nullopt};
}

void Register() {
  handlerSets::Add("scheduler", [] { return std::make_shared<schedulerProvider>(); });
}

}  // namespace left::leftdb::handlerSets::schedulerSets
