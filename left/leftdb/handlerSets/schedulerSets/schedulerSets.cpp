/*
 * Provides the enabled schedules of left_handler_scheduler as model::SchedulerSet values under the
 * key "scheduler".
 */
#include "left/leftdb/handlerSets/schedulerSets/schedulerSets.h"

#include <vector>

#include "left/leftdb/leftdb.h"
#include "model/model.h"

namespace left::leftdb::handlerSets::schedulerSets {

std::pair<std::any, Error> schedulerProvider::GetSets(utils::sqldb::DB& db) {
  return ReadList<model::SchedulerSet>(
      db, "SELECT name,start,stop,wday,sets,type FROM left_handler_scheduler WHERE enable=1;",
      [](utils::sqldb::Rows& rows, model::SchedulerSet& s, std::string* err) {
        // start, stop, wday and sets are kept as text, and only type is read as an integer. Any
        // NULL column fails the row.
        return rows.Text(0, s.Name, err) && rows.Text(1, s.Start, err) && rows.Text(2, s.Stop, err) &&
               rows.Text(3, s.WeekDay, err) && rows.Text(4, s.Sets, err) && rows.Int(5, s.ExecuteType, err);
      });
}

void Register() {
  handlerSets::Add("scheduler", [] { return std::make_shared<schedulerProvider>(); });
}

}  // namespace left::leftdb::handlerSets::schedulerSets
