/*
 * Builds the device and point model of an MQTT link from SQL rows into JSON maps. ReadPoints turns
 * each point row into an entry holding deviceCode, tagCode and description, then merges the JSON
 * object in the row's advance column over it, so advance can replace any of those three.
 * Device2Tags then groups the tag ids by the deviceCode that results. The device readers keep
 * advance as text and do not parse it. Errors are logged and never returned.
 */
#include "right/outputs/mqttService/architech/architech.h"

#include <optional>

#include "utils/gojson.h"
#include "utils/jsonparse/jsonparse.h"

namespace right::outputs::mqttService::architech {
namespace {

using utils::sqldb::Rows;

// Copies the members of the JSON object `advance` into `entry` (a member
// replaces one of the same name). "null" adds nothing; anything that is not a
// JSON object is logged and adds nothing.
void MergeAdvance(const std::string& advance, nlohmann::json& entry) {
  // Collects the failure text from either the parser or the type check, so one log line serves
  // both.
  std::string why;
  try {
    nlohmann::json doc = utils::jsonparse::Parse(advance);
    if (doc.is_null()) return;
    if (doc.is_object()) {
      // Members overwrite: advance {"deviceCode":"D9","unit":"C"} over deviceCode "D1" gives
      // deviceCode "D9" and adds "unit".
      for (auto& [k, v] : doc.items()) entry[k] = v;
      return;
    }
    // For example, "[1]" parses as an array, so the log shows the advance text and a message
    // saying an array cannot be read as a map.
    why = utils::UnmarshalError(doc.type_name(), "a map");
  } catch (const nlohmann::json::parse_error& e) {
    why = e.what();
  }
  Log().Errorf("advance convert map[string]string failure advanced: %s, err: %v ", advance, why);
}

nlohmann::json PointEntry(const std::string& device, const std::string& tag, const std::string& description) {
  return nlohmann::json{{"deviceCode", device}, {"tagCode", tag}, {"description", description}};
}

// Entries whose deviceCode is missing or not a string (such as the number 5) are left out. Within
// a device, tag ids follow the iteration order of `points`.
Device2TagsMap Device2Tags(const ExtMap& points) {
  Device2TagsMap out;
  for (const auto& [id, entry] : points) {
    auto it = entry.find("deviceCode");
    if (it == entry.end() || !it->is_string()) continue;
    out[it->get<std::string>()].push_back(id);
  }
  return out;
}

// The points of a query of (tag id, device code, tag code, description,
// advance) rows for the link: tag id -> PointEntry with the advance merged in.
// Failures are logged as "query <what> occur error ..." (the query) and
// "read <what> occur error ..." (a row, which is skipped). An empty advance
// is merged (and fails as malformed) only when `merge_empty_advance`.
ExtMap ReadPoints(const DBPtr& db, const char* sql, int64_t link_id, const char* what, bool merge_empty_advance) {
  Rows rows;
  std::string err;
  // link_id binds to the query's single placeholder.
  if (!db->Query(sql, {link_id}, rows, &err)) {
    Log().Errorf("query %s occur error %v", what, err);
    return {};
  }
  ExtMap out;
  while (rows.Next()) {
    std::string id, device, tag;
    std::optional<std::string> description, advance;
    // Tag id, device code and tag code must be non-NULL text; a NULL in any of them skips only
    // that row. Description and advance may be NULL.
    if (!rows.Text(0, id, &err) || !rows.Text(1, device, &err) || !rows.Text(2, tag, &err) ||
        !rows.NullableText(3, description, &err) || !rows.NullableText(4, advance, &err)) {
      Log().Errorf("read %s occur error %v", what, err);
      continue;
    }
    nlohmann::json entry = PointEntry(device, tag, description.value_or(""));
    // A NULL advance is never merged. An empty one is merged only for the own model, so in the
    // collection model an empty advance leaves the entry unchanged and logs nothing.
    if (advance && (merge_empty_advance || !advance->empty())) MergeAdvance(*advance, entry);
    // A tag named by several topics yields one row per topic, and the row read last replaces the
    // earlier entry.
    out[id] = std::move(entry);
  }
  // Rows::Err reports an error that ended the iteration once Next returns false.
  if (!rows.Err().empty()) Log().Errorf("read %s occur error %v", what, rows.Err());
  return out;
}

}  // namespace

ExtMap GetCustomDevicesModel(const DBPtr& db, int64_t link_id) {
  Rows rows;
  std::string err;
  // Unlike the point readers, a row that fails to read here drops the whole device model,
  // including the rows already read.
  if (!db->Query("SELECT name,description,advance from right_mqtt_model_devices WHERE linkid=?", {link_id}, rows,
                 &err)) {
    Log().Errorf("查询right_mqtt_model_devices表失败,%v", err);
    return {};
  }
  ExtMap out;
  while (rows.Next()) {
    std::string name;
    std::optional<std::string> description, advance;
    if (!rows.Text(0, name, &err) || !rows.NullableText(1, description, &err) || !rows.NullableText(2, advance, &err)) {
      Log().Errorf("查询right_mqtt_model_devices表成功，但是提取字段失败%v", err);
      return {};
    }
    // A NULL description or advance becomes "". Advance stays raw text.
    out[name] = nlohmann::json{{"description", description.value_or("")}, {"advance", advance.value_or("")}};
  }
  if (!rows.Err().empty()) Log().Errorf("查询right_mqtt_model_devices表成功，但是提取字段失败%v", rows.Err());
  return out;
}

ExtMap GetCustomPointsModel(const DBPtr& db, int64_t link_id) {
  // The empty advance text fails like malformed JSON.
  return ReadPoints(db,
                    "SELECT leftTagId as tagId,right_mqtt_model_devices.name as deviceCode,right_mqtt_model_points.name "
                    "as tagCode, right_mqtt_model_points.description as description,right_mqtt_model_points.advance as "
                    "advance FROM right_mqtt_model_points,right_mqtt_model_devices WHERE "
                    "deviceId=right_mqtt_model_devices.id and linkid=?",
                    link_id, "right_mqtt_model_points", true);
}

ExtMap GetDevicesModel(const DBPtr& db) {
  Rows rows;
  std::string err;
  // No WHERE clause: every device, disabled ones included, whichever link asks.
  if (!db->Query("SELECT text,description,channelName,slaveID,advance,disable from left_Device", rows, &err)) {
    Log().Errorf("查询left_Device表失败,%v", err);
    return {};
  }
  ExtMap out;
  while (rows.Next()) {
    std::string text, channel, slave;
    std::optional<std::string> description, advance;
    bool disable = false;
    if (!rows.Text(0, text, &err) || !rows.NullableText(1, description, &err) || !rows.Text(2, channel, &err) ||
        !rows.Text(3, slave, &err) || !rows.NullableText(4, advance, &err) || !rows.Bool(5, disable, &err)) {
      Log().Errorf("查询left_Device表成功，但是提取字段失败%v", err);
      // The same all-or-nothing rule as for the link's own devices.
      return {};
    }
    out[text] = nlohmann::json{{"description", description.value_or("")},
                               {"channelName", channel},
                               {"slaveID", slave},
                               {"advance", advance.value_or("")},
                               {"disable", disable}};
  }
  if (!rows.Err().empty()) Log().Errorf("查询left_Device表成功，但是提取字段失败%v", rows.Err());
  return out;
}

ExtMap GetPointsModel(const DBPtr& db, int64_t link_id) {
  // The union adds the system tags, whose id is built from their codes: "system" and "cpu" give
  // "system.cpu". Only tags listed in right_mqtt_points under one of the link's publish topics are
  // kept.
  return ReadPoints(db,
                    "SELECT leftTag.id,leftTag.deviceCode,leftTag.tagCode,leftTag.description,right_mqtt_points.advance "
                    "FROM (SELECT id, deviceCode, tagCode, description FROM \tleft_inputTag UNION SELECT  deviceCode || "
                    "'.' || tagCode AS id, deviceCode, tagCode, description FROM left_SystemTag ) AS "
                    "leftTag,right_mqtt_points WHERE right_mqtt_points.tagId = leftTag.id AND right_mqtt_points.topicId "
                    "IN ( SELECT id FROM right_mqtt_pubtopics WHERE linkid = ? )",
                    link_id, "left_inputTag union right_mqtt_points", false);
}

// Both variants group in the same way; the model they receive differs.
Device2TagsMap GetCustomDevice2TagName(const ExtMap& points) { return Device2Tags(points); }
Device2TagsMap GetDevice2TagName(const ExtMap& points) { return Device2Tags(points); }

}  // namespace right::outputs::mqttService::architech
