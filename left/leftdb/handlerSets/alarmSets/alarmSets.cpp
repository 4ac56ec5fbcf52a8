/*
 * Provides the enabled alarm definitions of left_handler_alarm under the key "alarm", reading each
 * row through ReadList with the row reader below.
 */
#include "left/leftdb/handlerSets/alarmSets/alarmSets.h"

#include "left/leftdb/leftdb.h"

namespace left::leftdb::handlerSets::alarmSets {
namespace {

// Reads a nullable number. NULL becomes 0 and counts as success, so an unset lowlow or highhigh
// limit reads as zero instead of failing the row.
bool NullableFloat(const utils::sqldb::Rows& rows, int i, double& out, std::string* err) {
  if (rows.IsNull(i)) {
    out = 0;
    return true;
  }
  return rows.Float(i, out, err);
}

}  // namespace

std::pair<std::any, Error> alarmProvider::GetSets(utils::sqldb::DB& db) {
  return ReadList<model::GoAlarmSet>(
      db,
      "SELECT name,content,range,interval,delay,tag,low,high,lowlow,highhigh FROM left_handler_alarm where "
      "enable=1;",
      [](utils::sqldb::Rows& rows, model::GoAlarmSet& s, std::string* err) {
        std::optional<std::string> content;
        // name, range, interval, delay, tag, low and high are required, while content, lowlow and
        // highhigh may be NULL. The first failed column ends the chain, and ReadList logs and
        // skips the row.
        if (!rows.Text(0, s.Name, err) || !rows.NullableText(1, content, err) || !rows.Bool(2, s.IsRange, err) ||
            !rows.Int(3, s.Interval, err) || !rows.Int(4, s.Delay, err) || !rows.Text(5, s.Tag, err) ||
            !rows.Float(6, s.Low, err) || !rows.Float(7, s.High, err) || !NullableFloat(rows, 8, s.LowLow, err) ||
            !NullableFloat(rows, 9, s.HighHigh, err)) {
          return false;
        }
        s.Content = content.value_or("");
        return true;
      });
}

void Register() {
  handlerSets::Add("alarm", [] { return std::make_shared<alarmProvider>(); });
}

}  // namespace left::leftdb::handlerSets::alarmSets
