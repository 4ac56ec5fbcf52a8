/*
 * Assembles the MQTTConfig of each used link from the configuration database. GetMQTTConfig reads
 * all link rows and decodes their JSON config first, then closes that result set. For each link it
 * then reads the topics, the tags of each "RealData" publish topic and the device and point model,
 * taken from the link's own tables or from the collection side depending on the architect column.
 * Bad rows are logged and skipped. The point model ends up in a shared read-only JsonTable.
 */
#include "right/outputs/mqttService/configs/configs.h"

#include <optional>

#include "right/outputs/mqttService/architech/architech.h"

namespace right::outputs::mqttService::configs {
namespace {

using utils::sqldb::Rows;

// A QoS column: an integer within 0..255.
bool Qos(const Rows& rows, int i, uint8_t& out, std::string* err) {
  // The column is read as int64 so that values such as 300 or -1 are caught before narrowing.
  int64_t v = 0;
  if (!rows.Int(i, v, err)) return false;
  // For example, QoS 300 in column 3 gives an error naming index 3, the column name and "300", and
  // the row is skipped.
  if (v < 0 || v > 255) {
    *err = "sql: Scan error on column index " + std::to_string(i) + ", name \"" + rows.ColumnName(i) +
           "\": converting driver.Value type int64 (\"" + std::to_string(v) + "\") to a uint8: value out of range";
    return false;
  }
  out = static_cast<uint8_t>(v);
  return true;
}

}  // namespace

std::vector<PublishStruct> GetPubTopics(const DBPtr& db, int64_t link_id) {
  Rows rows;
  std::string err;
  if (!db->Query("SELECT id,class,topic,qos,retain,config,template FROM right_mqtt_pubtopics WHERE linkid=?", {link_id},
                 rows, &err)) {
    Log().Errorf("query right_mqtt_pubtopics occur error %v", err);
    return {};
  }
  std::vector<PublishStruct> out;
  while (rows.Next()) {
    PublishStruct p;
    std::optional<std::string> config, tmpl;
    // The && chain stops at the first column that fails, leaving its text in err. Rows with a NULL
    // topic or an out-of-range QoS are dropped. A NULL config or template becomes "".
    if (!rows.Int(0, p.Id, &err) || !rows.Text(1, p.Class, &err) || !rows.Text(2, p.Topic, &err) ||
        !Qos(rows, 3, p.Qos, &err) || !rows.Bool(4, p.Retain, &err) || !rows.NullableText(5, config, &err) ||
        !rows.NullableText(6, tmpl, &err)) {
      Log().Errorf("read right_mqtt_pubtopics occur error %v", err);
      continue;
    }
    p.Config = config.value_or("");
    p.TemplateOrMessage = tmpl.value_or("");
    out.push_back(std::move(p));
  }
  if (!rows.Err().empty()) Log().Errorf("read right_mqtt_pubtopics occur error %v", rows.Err());
  return out;
}

std::vector<SubscribeStruct> GetSubTopics(const DBPtr& db, int64_t link_id) {
  Rows rows;
  std::string err;
  if (!db->Query("SELECT id,class,topic,qos,config,template,responseTopic,responseQos,responseRetain,responseTemplate "
                 "FROM right_mqtt_subtopics WHERE linkid=?",
                 {link_id}, rows, &err)) {
    Log().Errorf("query right_mqtt_subtopics occur error %v", err);
    return {};
  }
  std::vector<SubscribeStruct> out;
  while (rows.Next()) {
    SubscribeStruct s;
    std::optional<std::string> config, tmpl, rtopic, rtmpl;
    // Columns 7 and 8 are read only in the reply branch below.
    bool ok = rows.Int(0, s.Id, &err) && rows.Text(1, s.Class, &err) && rows.Text(2, s.Topic, &err) &&
              Qos(rows, 3, s.Qos, &err) && rows.NullableText(4, config, &err) && rows.NullableText(5, tmpl, &err) &&
              rows.NullableText(6, rtopic, &err) && rows.NullableText(9, rtmpl, &err);
    // the reply topic counts only when its topic, QoS and retain flag are all set
    if (ok && !rows.IsNull(6) && !rows.IsNull(7) && !rows.IsNull(8)) {
      // A row with an incomplete reply (for example a NULL responseQos) keeps the default
      // Response: empty topic, QoS 0, retain false.
      ok = Qos(rows, 7, s.Response.Qos, &err) && rows.Bool(8, s.Response.Retain, &err);
      if (ok) s.Response.Topic = rtopic.value_or("");
    }
    if (!ok) {
      Log().Errorf("read right_mqtt_subtopics occur error %v", err);
      continue;
    }
    s.Config = config.value_or("");
    s.Template = tmpl.value_or("");
    // The reply template is copied even when the reply topic is incomplete.
    s.Response.TemplateOrMessage = rtmpl.value_or("");
    out.push_back(std::move(s));
  }
  if (!rows.Err().empty()) Log().Errorf("read right_mqtt_subtopics occur error %v", rows.Err());
  return out;
}

std::vector<std::string> GetRealTimeRelationPoints(const DBPtr& db, int64_t topic_id) {
  Rows rows;
  std::string err;
  // Tag ids come back exactly as stored; they are not checked against the tag tables.
  if (!db->Query("SELECT tagId  from right_mqtt_points WHERE topicId=?", {topic_id}, rows, &err)) {
    Log().Errorf("query right_mqtt_points occur error %v", err);
    return {};
  }
  std::vector<std::string> out;
  while (rows.Next()) {
    std::string id;
    if (!rows.Text(0, id, &err)) {
      Log().Errorf("read right_mqtt_points occur error %v", err);
      continue;
    }
    out.push_back(std::move(id));
  }
  if (!rows.Err().empty()) Log().Errorf("read right_mqtt_points occur error %v", rows.Err());
  return out;
}

std::vector<MQTTConfig> GetMQTTConfig(const DBPtr& db) {
  Rows rows;
  std::string err;
  if (!db->Query("SELECT id,name,class,config,architect FROM right_mqtt_links WHERE used=1", rows, &err)) {
    Log().Errorf("query right_mqtt_links occur error %v", err);
    return {};
  }
  // The link rows first: the topic and model queries run after this result
  // set is done with.
  struct LinkRow {
    int64_t id;
    MQTTConfig cfg;
  };
  std::vector<LinkRow> links;
  while (rows.Next()) {
    // Value-initialized, so id and the architect flag start at zero.
    LinkRow l{};
    std::string config;
    if (!rows.Int(0, l.id, &err) || !rows.Text(1, l.cfg.LinkName, &err) || !rows.Text(2, l.cfg.ClassName, &err) ||
        !rows.Text(3, config, &err) || !rows.Bool(4, l.cfg.CustomArchitect, &err)) {
      Log().Errorf("read right_mqtt_links occur error %v", err);
      continue;
    }
    // A config that does not decode drops the link. The text is logged through MaskConfigText so
    // that the password stays out of the log.
    if (!DecodeBaseStruct(config, l.cfg.Base, &err)) {
      Log().Errorf("read right_mqtt_links config filed is not validate %s occur error %v", MaskConfigText(config), err);
      continue;
    }
    links.push_back(std::move(l));
  }
  if (!rows.Err().empty()) Log().Errorf("read right_mqtt_links occur error %v", rows.Err());
  // Closed before the per-link queries below run on the same database.
  rows.Close();

  std::vector<MQTTConfig> out;
  for (auto& [id, cfg] : links) {
    cfg.PubTopics = GetPubTopics(db, id);
    cfg.SubTopics = GetSubTopics(db, id);
    for (const auto& p : cfg.PubTopics) {
      // Only "RealData" publish topics get an entry, keyed by topic id; a topic without points
      // gets an empty list.
      if (p.Class == "RealData") cfg.RealDataRelationTags[p.Id] = GetRealTimeRelationPoints(db, p.Id);
    }
    // the tags' map lives only until its shared table is made
    ExtMap tags;
    if (cfg.CustomArchitect) {
      cfg.DeviceId2Ext = architech::GetCustomDevicesModel(db, id);
      tags = architech::GetCustomPointsModel(db, id);
      cfg.Device2Tags = architech::GetCustomDevice2TagName(tags);
    } else {
      cfg.DeviceId2Ext = architech::GetDevicesModel(db);
      tags = architech::GetPointsModel(db, id);
      cfg.Device2Tags = architech::GetDevice2TagName(tags);
    }
    // Every link gets a table, and it is empty when no points were read.
    cfg.TagExtTable = std::make_shared<const utils::jsengine::JsonTable>(tags);
    out.push_back(std::move(cfg));
  }
  return out;
}

}  // namespace right::outputs::mqttService::configs
