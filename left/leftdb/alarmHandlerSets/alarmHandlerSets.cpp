/*
 * Builds the alarm handler groups from three kinds of reads. First it reads the alarm ids related
 * to each group id. Then it builds description maps for devices and tags involved in alarms, and
 * finally reads the group rows. The two description maps are built once and shared by pointer with
 * each returned group. Groups without a related alarm are dropped. When no relation is read, the
 * other tables are never queried.
 */
#include "left/leftdb/alarmHandlerSets/alarmHandlerSets.h"

#include "left/leftdb/leftdb.h"
#include "logger/logger.h"
#include "logger/sprintf.h"

namespace left::leftdb::alarmHandlerSets {
namespace {

// Collects alarm ids per group id, in query order. A failed query gives an empty map, which makes
// the caller return no groups. A row with an unreadable column is logged and skipped.
std::map<int64_t, std::vector<std::string>> getAlarmHandlerRelationTags(utils::sqldb::DB& db) {
  std::map<int64_t, std::vector<std::string>> out;
  utils::sqldb::Rows rows;
  std::string err;
  if (!db.Query("SELECT groupid,alarmID FROM left_handler_alarm_relations ORDER BY groupid;", rows, &err)) {
    Log().Error(err);
    return out;
  }
  while (rows.Next()) {
    int64_t id = 0;
    std::string alarm, rerr;
    if (!rows.Int(0, id, &rerr) || !rows.Text(1, alarm, &rerr)) {
      Log().Error(rerr);
      continue;
    }
    out[id].push_back(alarm);
  }
  return out;
}

}  // namespace

std::vector<AlarmHandlerSet> GetAlarmHandlerConfig(utils::sqldb::DB& db) {
  std::vector<AlarmHandlerSet> out;
  auto relations = getAlarmHandlerRelationTags(db);
  // Without relations, no group could pass the filter below, so the other queries are skipped.
  if (relations.empty()) return out;

  auto devices = std::make_shared<std::map<std::string, DeviceExt>>();
  {
    utils::sqldb::Rows rows;
    std::string err;
    // Only devices that own an alarmed input tag are read. A failed query only leaves the map
    // empty; the groups are still returned.
    if (!db.Query("SELECT text,description from left_device where text in (select deviceCode from left_inputTag "
                  "a,left_handler_alarm b where a.id=b.tag)",
                  rows, &err)) {
      logger::Console(logger::Sprintf("table Device query ocuur err %v", err));
    } else {
      while (rows.Next()) {
        std::string code;
        std::optional<std::string> desc;
        if (!rows.Text(0, code, &err) || !rows.NullableText(1, desc, &err)) {
          logger::Console(logger::Sprintf("table Device query ocuur err %v", err));
          // This is break, not continue: after the first unreadable row, the remaining rows are
          // dropped and the map keeps what was read.
          break;
        }
        (*devices)[code] = DeviceExt{desc.value_or("")};
      }
    }
  }
  auto tags = std::make_shared<std::map<std::string, TagExt>>();
  {
    utils::sqldb::Rows rows;
    std::string err;
    // Keyed by input tag id. A NULL description becomes the empty string.
    if (!db.Query("SELECT id,description,deviceCode,tagCode FROM left_inputTag a,left_handler_alarm b where a.id=b.tag",
                  rows, &err)) {
      logger::Console(logger::Sprintf("table POINT_VIEW query ocuur err %v", err));
    } else {
      while (rows.Next()) {
        std::string id, dev, tag;
        std::optional<std::string> desc;
        if (!rows.Text(0, id, &err) || !rows.NullableText(1, desc, &err) || !rows.Text(2, dev, &err) ||
            !rows.Text(3, tag, &err)) {
          logger::Console(logger::Sprintf("table POINT_VIEW query ocuur err %v", err));
          break;
        }
        (*tags)[id] = TagExt{desc.value_or(""), dev, tag};
      }
    }
  }
  utils::sqldb::Rows rows;
  std::string err;
  if (!db.Query("SELECT cid,handlertype,name,conf FROM left_handler_alarm_groups;", rows, &err)) {
    Log().Error(err);
    return out;
  }
  while (rows.Next()) {
    int64_t cid = 0;
    AlarmHandlerSet s;
    std::string rerr;
    if (!rows.Int(0, cid, &rerr) || !rows.Text(1, s.HandlerType, &rerr) || !rows.Text(2, s.Name, &rerr) ||
        !rows.Text(3, s.CommunicateConfig, &rerr)) {
      Log().Error(rerr);
      continue;
    }
    auto it = relations.find(cid);
    // A group id with no related alarm is left out of the result.
    if (it == relations.end()) continue;
    s.RelationAlarmTags = it->second;
    s.DeviceExt = devices;
    s.TagExt = tags;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace left::leftdb::alarmHandlerSets
