/*
 * Reads the output configuration from SQLite into protocols, generic row maps and a channel,
 * device and point tree, and writes that tree as JSON. Query failures are logged through one
 * "rightdb" logger and give an empty or partial result. A row that cannot be scanned is logged and
 * skipped. Configured table names are first checked with TableExists and then quoted, so they
 * reach SQL only as an identifier. Row maps keep each cell as MetalScanner gives it, except a
 * "multistate" column, whose JSON text is decoded into an array.
 */
#include "right/rightdb/rightdb.h"

#include <limits>
#include <optional>

#include "logger/logger.h"
#include "utils/gojson.h"

namespace right::rightdb {
namespace {

const logger::Logger& Log() {
  static const logger::Logger& log = *new logger::Logger("rightdb");  // never destroyed: tasks may log at exit
  return log;
}

// A table name from the configuration, quoted for use as an identifier.
std::string QuoteIdent(const std::string& name) {
  // Doubling each embedded double quote keeps the name a single identifier; odd"name becomes
  // "odd""name".
  std::string q = "\"";
  for (char c : name) {
    if (c == '"') q.push_back('"');
    q.push_back(c);
  }
  q.push_back('"');
  return q;
}

// Fails with SQLite's own wording when the configured table is missing, so the
// name is never used in a statement before it is known to be a table.
bool CheckTable(const DBPtr& db, const std::string& name, std::string& err) {
  if (db->TableExists(name)) return true;
  err = "no such table: " + name;
  return false;
}

bool ReadInt32(const utils::sqldb::Rows& rows, int i, int32_t& out, std::string* err) {
  int64_t v = 0;
  if (!rows.Int(i, v, err)) return false;
  // Int reads 64 bits. A value outside the int32 range, such as 2147483648, is refused with a
  // scan-style message instead of being truncated.
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    if (err) *err = "sql: Scan error on column index " + std::to_string(i) + ": value out of range for int32";
    return false;
  }
  out = static_cast<int32_t>(v);
  return true;
}

// A NULL text becomes a NullString that is not valid, which AppendNullString writes as JSON null.
NullString ToNullString(const std::optional<std::string>& v) { return v ? NullString{*v, true} : NullString{}; }

// The rows of a query as maps; false when a row could not be read (the rows
// already read are dropped by the caller).
bool ScanRowMaps(utils::sqldb::Rows& rows, sets::RowList& out) {
  int n = rows.ColumnCount();
  // A result with no columns gives an empty list, which counts as success.
  if (n <= 0) return true;
  std::vector<std::string> names;
  names.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) names.push_back(rows.ColumnName(i));
  while (rows.Next()) {
    sets::Row row;
    for (int i = 0; i < n; ++i) {
      MetalScanner cell;
      cell.Scan(rows.Value(i));
      // A non-null "multistate" cell that is not text, does not decode, or decodes to something
      // other than an array logs one error and is stored as null. For example, '["off","on"]'
      // becomes an array, while '' fails with "unexpected end of JSON input". A NULL cell goes to
      // the generic store below without logging.
      if (names[static_cast<size_t>(i)] == "multistate" && !cell.value.is_null()) {
        nlohmann::json arr;
        std::string err;
        if (!cell.value.is_string()) {
          err = "multistate is not a text";
        } else if (sets::DecodeJSON(cell.value.get<std::string>(), arr, &err) && !arr.is_array()) {
          err = utils::UnmarshalError(arr.is_object() ? "object" : arr.type_name(), "Go value of type []interface {}");
        }
        if (err.empty()) {
          row[names[static_cast<size_t>(i)]] = std::move(arr);
        } else {
          Log().Errorf("BACNET multistate Json To Map err: %v", err);
          row[names[static_cast<size_t>(i)]] = nullptr;
        }
        // Skips the generic store so the decoded array, or null, is not overwritten by the raw
        // text.
        continue;
      }
      row[names[static_cast<size_t>(i)]] = std::move(cell.value);  // a later column of the same name wins
    }
    out.push_back(std::move(row));
  }
  // If stepping through the rows ended in an error, returning false makes every caller discard the
  // rows read so far.
  if (!rows.Err().empty()) {
    Log().Error(rows.Err());
    return false;
  }
  return true;
}

void AppendNullString(std::string& out, const NullString& s) {
  if (s.Valid) {
    utils::AppendJSONString(out, s.String);
  } else {
    out += "null";
  }
}

}  // namespace

void MetalScanner::Scan(const utils::sqldb::Param& cell) {
  // valid is set for every cell, NULL included; NULL and any variant alternative other than
  // integer, real and text become JSON null.
  valid = true;
  if (const auto* i = std::get_if<int64_t>(&cell)) {
    value = *i;
  } else if (const auto* d = std::get_if<double>(&cell)) {
    value = *d;
  } else if (const auto* s = std::get_if<std::string>(&cell)) {
    value = *s;
  } else {
    value = nullptr;
  }
}

std::vector<sets::StructProtocol> GetServerProtocols(const DBPtr& db) {
  std::vector<sets::StructProtocol> out;
  utils::sqldb::Rows rows;
  std::string err;
  // Protocols with simple 0 or 2 are returned even when disabled; any other simple value needs
  // enable=1.
  if (!db->Query("SELECT name,simple,subTable,conf,dllName FROM right_protocol WHERE enable=1 or simple=0 or simple=2",
                 rows, &err)) {
    Log().Error(err);
    return out;
  }
  while (rows.Next()) {
    sets::StructProtocol p;
    std::optional<std::string> sub, conf, dll;
    int64_t simple = 0;
    std::string rerr;
    // A NULL name or simple fails the row, which is logged and skipped; NULL subTable, conf and
    // dllName become empty strings below.
    if (!rows.Text(0, p.Name, &rerr) || !rows.Int(1, simple, &rerr) || !rows.NullableText(2, sub, &rerr) ||
        !rows.NullableText(3, conf, &rerr) || !rows.NullableText(4, dll, &rerr)) {
      Log().Errorf("read right_protocol occur error %v", rerr);
      continue;
    }
    p.Simple = static_cast<int32_t>(simple);
    p.SubTable = sub.value_or("");
    p.Advance = conf.value_or("");
    p.DllName = dll.value_or("");
    out.push_back(std::move(p));
  }
  if (!rows.Err().empty()) Log().Error(rows.Err());
  return out;
}

sets::RowList GetTags(const DBPtr& db, const std::string& protocol, const std::string& sub_table) {
  // An empty sub table name means nothing is queried and nothing is logged.
  if (sub_table.empty()) return {};
  utils::sqldb::Rows rows;
  std::string err;
  // CheckTable runs first, so a name that is not an existing table, for example one holding SQL
  // text, fails before it is put into a statement.
  if (!CheckTable(db, sub_table, err) || !db->Query("SELECT * FROM " + QuoteIdent(sub_table), rows, &err)) {
    Log().Errorf("query %s sub table %s occur error %v", protocol, sub_table, err);
    return {};
  }
  sets::RowList out;
  if (!ScanRowMaps(rows, out)) return {};
  return out;
}

std::vector<StructChannel> GetChannels(const DBPtr& db, const std::string& protocol, const std::string& point_table) {
  std::vector<StructChannel> out;
  // Without a point table no channel could keep any points, so the channel query is skipped and
  // nothing is logged.
  if (point_table.empty()) return out;
  utils::sqldb::Rows rows;
  std::string err;
  if (!db->Query("select * from right_channel where protocol=? and used=1", {protocol}, rows, &err)) {
    Log().Errorf("query %s occur error %v", protocol, err);
    return out;
  }
  // Read every channel first: the device queries run after this result is done.
  while (rows.Next()) {
    StructChannel ch;
    std::optional<std::string> name, proto, adv;
    std::string rerr;
    // The column count is checked on each row. A table of another shape logs and skips every row
    // instead of misreading its columns.
    if (rows.ColumnCount() != 5) {
      Log().Errorf("read right_channel occur error %v",
                   "sql: expected " + std::to_string(rows.ColumnCount()) + " destination arguments in Scan, not 5");
      continue;
    }
    if (!ReadInt32(rows, 0, ch.Id, &rerr) || !rows.NullableText(1, name, &rerr) ||
        !rows.NullableText(2, proto, &rerr) || !rows.Bool(3, ch.Used, &rerr) || !rows.NullableText(4, adv, &rerr)) {
      Log().Errorf("read right_channel occur error %v", rerr);
      continue;
    }
    ch.Name = ToNullString(name);
    ch.Protocol = ToNullString(proto);
    ch.Advance = adv.value_or("");
    out.push_back(std::move(ch));
  }
  if (!rows.Err().empty()) Log().Error(rows.Err());
  rows.Close();
  // Channels whose devices have no points at all are dropped. For example, a used channel whose
  // single device has no matching points is left out, even though its device query succeeded.
  std::vector<StructChannel> kept;
  for (auto& ch : out) {
    // One device query runs per channel, and each device then runs its own point query; all of
    // this happens after the channel result has been closed.
    ch.Devices = GetDevices(db, ch.Id, point_table);
    bool has_points = false;
    for (const auto& d : ch.Devices) has_points = has_points || !d.Tags.empty();
    if (has_points) kept.push_back(std::move(ch));
  }
  return kept;
}

std::vector<StructDevice> GetDevices(const DBPtr& db, int32_t channel_id, const std::string& point_table) {
  std::vector<StructDevice> out;
  utils::sqldb::Rows rows;
  std::string err;
  if (!db->Query("select * from right_device where linkid=?", {int64_t{channel_id}}, rows, &err)) {
    Log().Errorf("query right_device occur error %v", err);
    return out;
  }
  while (rows.Next()) {
    StructDevice d;
    std::optional<std::string> name, adv;
    std::string rerr;
    if (rows.ColumnCount() != 4) {
      Log().Errorf("read right_device occur error %v",
                   "sql: expected " + std::to_string(rows.ColumnCount()) + " destination arguments in Scan, not 4");
      continue;
    }
    if (!ReadInt32(rows, 0, d.Id, &rerr) || !ReadInt32(rows, 1, d.Linkid, &rerr) ||
        !rows.NullableText(2, name, &rerr) || !rows.NullableText(3, adv, &rerr)) {
      Log().Errorf("read right_device occur error %v", rerr);
      continue;
    }
    d.Name = ToNullString(name);
    d.Advance = adv.value_or("");
    out.push_back(std::move(d));
  }
  if (!rows.Err().empty()) Log().Error(rows.Err());
  rows.Close();
  // Point queries run only after the device result has been closed. A device with no points keeps
  // an empty Tags, which is written as null.
  for (auto& d : out) d.Tags = GetPoints(db, d.Id, point_table);
  return out;
}

sets::RowList GetPoints(const DBPtr& db, int32_t device_id, const std::string& point_table) {
  if (point_table.empty()) return {};
  std::string err;
  utils::sqldb::Rows rows;
  if (CheckTable(db, point_table, err)) {
    const std::string t = QuoteIdent(point_table);
    // The UNION joins points to both tag tables: to left_inputTag by id, and to left_SystemTag by
    // deviceCode '.' tagCode, so tagid 'system.cpu' matches deviceCode 'system' with tagCode
    // 'cpu'. A point that matches neither table is absent. The device id is bound twice, once for
    // each SELECT.
    const std::string sql = "SELECT a.*,deviceCode,tagCode,b.description FROM " + t +
                            " a,left_inputTag b WHERE a.deviceid=? and a.tagid=b.id UNION "
                            "SELECT a.*,deviceCode,tagCode,b.description FROM " +
                            t + " a,left_SystemTag b WHERE a.deviceid=? and a.tagid=b.deviceCode||'.'||b.tagCode";
    if (db->Query(sql, {int64_t{device_id}, int64_t{device_id}}, rows, &err)) {
      sets::RowList out;
      if (!ScanRowMaps(rows, out)) return {};
      return out;
    }
  }
  // Reached when either the table check or the query fails; err holds whichever cause occurred.
  Log().Errorf("query sub table %s occur error %v", point_table, err);
  return {};
}

bool AppendDeviceJSON(std::string& out, const StructDevice& d, std::string* err) {
  // Keys are written in a fixed order by string building: id, linkid, name, then advance when it
  // is not empty, then tags.
  out += "{\"id\":" + std::to_string(d.Id) + ",\"linkid\":" + std::to_string(d.Linkid) + ",\"name\":";
  AppendNullString(out, d.Name);
  if (!d.Advance.empty()) {
    out += ",\"advance\":";
    utils::AppendJSONString(out, d.Advance);
  }
  out += ",\"tags\":";
  if (!sets::AppendRowsJSON(out, d.Tags, err)) return false;
  out.push_back('}');
  return true;
}

bool AppendChannelJSON(std::string& out, const StructChannel& ch, std::string* err) {
  out += "{\"id\":" + std::to_string(ch.Id) + ",\"name\":";
  AppendNullString(out, ch.Name);
  out += ",\"protocol\":";
  AppendNullString(out, ch.Protocol);
  out += ch.Used ? ",\"used\":true" : ",\"used\":false";
  if (!ch.Advance.empty()) {
    out += ",\"advance\":";
    utils::AppendJSONString(out, ch.Advance);
  }
  out += ",\"devices\":";
  // An empty device list is written as null, not as an empty array.
  if (ch.Devices.empty()) {
    out += "null";
  } else {
    out.push_back('[');
    for (size_t i = 0; i < ch.Devices.size(); ++i) {
      if (i) out.push_back(',');
      if (!AppendDeviceJSON(out, ch.Devices[i], err)) return false;
    }
    out.push_back(']');
  }
  out.push_back('}');
  return true;
}

bool MarshalChannels(const std::vector<StructChannel>& channels, std::string& out, std::string* err) {
  // The JSON is built in a local string, so `out` is replaced only after every channel has been
  // written; on failure it keeps its earlier content.
  std::string s;
  // No channels gives "null", matching how empty device and tag lists are written.
  if (channels.empty()) {
    s = "null";
  } else {
    s.push_back('[');
    for (size_t i = 0; i < channels.size(); ++i) {
      if (i) s.push_back(',');
      if (!AppendChannelJSON(s, channels[i], err)) return false;
    }
    s.push_back(']');
  }
  out = std::move(s);
  return true;
}

}  // namespace right::rightdb
