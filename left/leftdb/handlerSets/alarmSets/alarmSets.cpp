#include "left/leftdb/handlerSets/alarmSets/alarmSets.h"

#include "left/leftdb/leftdb.h"

namespace left::leftdb::handlerSets::alarmSets {
namespace {

bool NullableFloat(const utils::sqldb::Rows& rows, int i, double& out, std::string* err) {
  if (rows.IsNull(i)) {
    out = 0;
    return true;
  }
  return rows.Float(i, out, err);
}

}  // namespace

std::pair<std::any, Error> alarmProvider::GetSets(utils::sqldb::DB& db) {
  utils::sqldb::Rows rows;
  std::string err;
  if (!db.Query("SELECT name,content,range,interval,delay,tag,low,high,lowlow,highhigh FROM left_handler_alarm where "
                "enable=1;",
                rows, &err)) {
    Log().Error(err);
    return {std::any{}, err};
  }
  std::vector<model::GoAlarmSet> out;
  while (rows.Next()) {
    model::GoAlarmSet s;
    std::optional<std::string> content;
    std::string rerr;
    if (!rows.Text(0, s.Name, &rerr) || !rows.NullableText(1, content, &rerr) || !rows.Bool(2, s.IsRange, &rerr) ||
        !rows.Int(3, s.Interval, &rerr) || !rows.Int(4, s.Delay, &rerr) || !rows.Text(5, s.Tag, &rerr) ||
        !rows.Float(6, s.Low, &rerr) || !rows.Float(7, s.High, &rerr) || !NullableFloat(rows, 8, s.LowLow, &rerr) ||
        !NullableFloat(rows, 9, s.HighHigh, &rerr)) {
      Log().Error(rerr);
      continue;
    }
    s.Content = content.value_or("");
    out.push_back(std::move(s));
  }
  if (!rows.Err().empty()) Log().Error(rows.Err());
  return {std::any(std::move(out)), std::nullopt};
}

void Register() {
  handlerSets::Add("alarm", [] { return std::make_shared<alarmProvider>(); });
}

}  // namespace left::leftdb::handlerSets::alarmSets
