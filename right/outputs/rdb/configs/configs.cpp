/*
 * Reads storage settings from the configuration database. GetStorageConfig turns each `right_rdb`
 * row with `used` = 1 into an `infos::StorageConfig`. GetStoragePoint returns the tag ids of one
 * storage kind through QueryTexts, which collects the first column of every row. The two paths
 * handle errors differently: GetStorageConfig drops only a bad row and keeps the rest, while
 * QueryTexts returns nothing as soon as any row or the query fails.
 */
#include "right/outputs/rdb/configs/configs.h"

#include "logger/logger.h"
#include "right/outputs/rdb/infos/log.h"

namespace right::outputs::rdb::configs {

std::vector<infos::StorageConfig> GetStorageConfig(utils::sqldb::DB& db) {
  std::vector<infos::StorageConfig> out;
  utils::sqldb::Rows rows;
  std::string err;
  if (!db.Query("SELECT name,connection,SQL,pattern,param,connectionJson FROM right_rdb WHERE used=1", rows, &err)) {
    Log().Errorf("query right_rdb occur error %v", err);
    return out;
  }
  while (rows.Next()) {
    infos::StorageConfig c;
    std::optional<std::string> conn, json;
    std::string pattern;
    // Columns are read in the SELECT's order. Only `connection` and `connectionJson` may be NULL,
    // and the first failed read drops just this row while the loop goes on.
    if (!rows.Text(0, c.Name, &err) || !rows.NullableText(1, conn, &err) || !rows.Text(2, c.SQL, &err) ||
        !rows.Text(3, pattern, &err) || !rows.Text(4, c.Parameter, &err) || !rows.NullableText(5, json, &err)) {
      Log().Errorf("read right_rdb occur error %v", err);
      continue;
    }
    c.Connection = conn.value_or("");
    c.ConnectionJson = json.value_or("");
    // The match is exact and case-sensitive: "Timer" does not match, so it reaches the warning
    // branch and is stored as Changed.
    if (pattern == "timer") {
      c.Pattern = infos::Timer;
    } else if (pattern == "clock") {
      c.Pattern = infos::Clock;
    } else if (pattern == "changed") {
      c.Pattern = infos::Changed;
    } else if (pattern == "collect") {
      c.Pattern = infos::Collect;
    } else {
      Log().Warningf("data storage has configure a unknown type %s", pattern);
      c.Pattern = infos::Changed;
    }
    out.push_back(std::move(c));
  }
  // An error met while stepping through the rows is logged, but the configs already read are still
  // returned.
  if (!rows.Err().empty()) Log().Errorf("query right_rdb occur error %v", rows.Err());
  return out;
}

std::vector<std::string> GetStoragePoint(utils::sqldb::DB& db, const std::string& key) {
  // The key is a bound parameter, never part of the statement.
  return QueryTexts(db, "SELECT id FROM right_rdb_point where name=?", {key});
}

std::vector<std::string> QueryTexts(utils::sqldb::DB& db, const std::string& sql,
                                    const std::vector<utils::sqldb::Param>& params) {
  std::vector<std::string> out;
  utils::sqldb::Rows rows;
  std::string err;
  if (!db.Query(sql, params, rows, &err)) {
    logger::Console(err);
    return {};
  }
  while (rows.Next()) {
    std::string text;
    // Unlike GetStorageConfig, one unreadable row throws away every text read before it, so
    // callers get either the full list or an empty one.
    if (!rows.Text(0, text, &err)) {
      logger::Console(err);
      return {};
    }
    out.push_back(std::move(text));
  }
  if (!rows.Err().empty()) {
    logger::Console(rows.Err());
    return {};
  }
  return out;
}

}  // namespace right::outputs::rdb::configs
