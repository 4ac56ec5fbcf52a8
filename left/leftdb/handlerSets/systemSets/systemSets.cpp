/*
 * Supplies the system handler's configuration value. Before counting the rows of left_inputTag, it
 * registers each system tag and one "<device>_status" tag per device of left_Device, under driver
 * "System" as AI. The count is the returned value. A failed count query returns its error, while a
 * missing or unreadable count is logged and gives neither value nor error.
 */
#include "left/leftdb/handlerSets/systemSets/systemSets.h"

#include "left/leftdb/leftdb.h"
#include "leftcache/leftcache.h"
#include "model/model.h"

namespace left::leftdb::handlerSets::systemSets {

void systemProvider::buildSystemInStructure(utils::sqldb::DB& db) {
  utils::sqldb::Rows rows;
  std::string err;
  // UNION also drops duplicate rows. A device with NULL text yields a NULL id and tagCode, so its
  // row is skipped below.
  if (!db.Query("SELECT deviceCode || '.' || tagCode as id,deviceCode,tagCode FROM left_SystemTag UNION SELECT  "
                "'system.' || text || '_status'  as id, 'system' as deviceCode ,text || '_status'  as tagCode FROM "
                "left_Device",
                rows, &err)) {
    // A failed registration query is only logged; GetSets still goes on to count.
    Log().Error(err);
    return;
  }
  while (rows.Next()) {
    model::TagModel tag;
    std::string tagCode;
    if (!rows.Text(0, tag.TagId, nullptr) || !rows.Text(1, tag.DeviceCode, nullptr) ||
        !rows.Text(2, tagCode, nullptr)) {
      continue;  // a NULL, such as a device without a name
    }
    tag.DriverName = "System";
    tag.ObjectType = model::AI;
    leftcache::structure::InsertTag(tag);
  }
}

std::pair<std::any, Error> systemProvider::GetSets(utils::sqldb::DB& db) {
  buildSystemInStructure(db);
  utils::sqldb::Rows rows;
  std::string err;
  if (!db.Query("SELECT count(*) FROM left_inputTag", rows, &err)) {
    Log().Error(err);
    return {std::any{}, err};
  }
  int64_t count = 0;
  std::string rerr;
  // count(*) returns one row, so a missing row means a read error. Both this case and an
  // unreadable count give no value and no error.
  if (!rows.Next()) {
    Log().Errorf("查询点数失败%v", rows.Err().empty() ? std::string("no rows") : rows.Err());
    return {std::any{}, std::nullopt};
  }
  if (!rows.Int(0, count, &rerr)) {
    Log().Errorf("查询点数失败%v", rerr);
    return {std::any{}, std::nullopt};
  }
  return {std::any(count), std::nullopt};
}

void Register() {
  handlerSets::Add("system", [] { return std::make_shared<systemProvider>(); });
}

}  // namespace left::leftdb::handlerSets::systemSets
