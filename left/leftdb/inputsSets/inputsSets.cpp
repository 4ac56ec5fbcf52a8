/*
 * Builds the task documents of the input protocols from the configuration database as JSON text,
 * and registers every tag and device it reads in the given registry. GetProtocols walks
 * left_protocol. A protocol with a communication type gets channels from GetChannels, which nests
 * GetDevices, which nests GetTags. Any other protocol except "System" reads its tags directly.
 * Each level writes its objects as strings, and the parent splices them in raw through JoinArray,
 * so nothing is parsed again. Errors go to the "leftdb" logger, and reading goes on with what was
 * read.
 */
#include "left/leftdb/inputsSets/inputsSets.h"

#include <cmath>
#include <limits>
#include <map>

#include <nlohmann/json.hpp>

#include "left/leftdb/processorsSets/bitsSets/bitsSets.h"
#include "logger/logger.h"
#include "logger/sprintf.h"
#include "utils/gojson.h"
#include "utils/jsonparse/jsonparse.h"
#include "utils/strings.h"

namespace left::leftdb::inputsSets {
namespace {

const logger::Logger& Log() {
  static const logger::Logger* log = new logger::Logger("leftdb");
  return *log;
}

// Logs only non-empty text, so callers can pass an error string without checking it first.
void checkErr(const std::string& err) {
  if (!err.empty()) Log().Error(err);
}

// Trims ASCII whitespace at both ends; an all-whitespace string becomes empty. Text cells of tag
// rows pass through here.
std::string Trim(const std::string& s) {
  const char* ws = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// A table name from the configuration, double-quoted for SQL.
std::string QuoteIdent(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    // An embedded quote is doubled, so my"t becomes "my""t" and cannot close the identifier early.
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

void WriteNullString(utils::JSONWriter& w, const NullString& s) {
  if (s) w.String(*s);
  else w.Null();
}

void WriteNullInt(utils::JSONWriter& w, const NullInt64& v) {
  if (v) w.Int(*v);
  else w.Null();
}

// Rewrites a parsed value through the writer. Null, and any type not listed, falls to the default
// branch and is written as null.
void WriteValue(utils::JSONWriter& w, const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::object:
      w.BeginObject();
      for (auto it = j.begin(); it != j.end(); ++it) {  // keys in byte order
        w.Key(it.key());
        WriteValue(w, it.value());
      }
      w.EndObject();
      break;
    case nlohmann::json::value_t::array:
      w.BeginArray();
      for (const auto& e : j) WriteValue(w, e);
      w.EndArray();
      break;
    case nlohmann::json::value_t::string:
      w.String(j.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::boolean:
      w.Bool(j.get<bool>());
      break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Every number is a double, as the inputs read it back.
      w.Double(j.get<double>());
      break;
    default:
      w.Null();
  }
}

// False only when some float anywhere in the value is infinite or NaN; integer values are not
// checked.
bool AllFinite(const nlohmann::json& j) {
  if (j.is_number_float()) return std::isfinite(j.get<double>());
  if (j.is_structured())
    for (const auto& e : j)
      if (!AllFinite(e)) return false;
  return true;
}

// Advance column: absent when null or empty, null when not a JSON object.
void WriteAdvance(utils::JSONWriter& w, const NullString& text, const char* what) {
  if (!text || text->empty()) return;
  w.Key("advance");
  std::string err;
  auto norm = NormalizeJSONObject(*text, &err);
  if (!norm) {
    Log().Errorf(what, err);
    w.Null();
    return;
  }
  // The normalized text is already valid JSON, so it is spliced in raw.
  w.Raw(*norm);
}

// The pieces are let go as they are joined: a large configuration's task is
// megabytes, and the pieces and the whole are never both kept.
std::string JoinArray(std::vector<std::string>&& objs) {
  // Sizes the result exactly: two brackets, one comma between neighbours, and the pieces. For
  // example, three pieces of 10 bytes need 2 + 2 + 30 = 34 bytes.
  size_t total = 2 + (objs.empty() ? 0 : objs.size() - 1);
  for (const auto& o : objs) total += o.size();
  std::string out;
  out.reserve(total);
  out.push_back('[');
  for (size_t i = 0; i < objs.size(); ++i) {
    if (i) out.push_back(',');
    out += objs[i];
    // Swapping with an empty string frees the piece's buffer right away, which clearing it alone
    // would not guarantee.
    std::string().swap(objs[i]);
  }
  out.push_back(']');
  objs.clear();
  return out;
}

// Reads an unsigned column that must fit `max`.
bool ReadUint(const utils::sqldb::Rows& rows, int i, uint64_t max, const char* type, uint64_t& out, std::string* err) {
  int64_t v = 0;
  if (!rows.Int(i, v, err)) return false;
  if (v < 0 || static_cast<uint64_t>(v) > max) {
    *err = logger::Sprintf("sql: Scan error on column index %d, name %q: converting driver.Value type int64 (\"%d\") "
                           "to a %s: value out of range",
                           i, rows.ColumnName(i), v, type);
    return false;
  }
  out = static_cast<uint64_t>(v);
  return true;
}

}  // namespace

// Accepts only a JSON object whose floats are all finite, and returns it rewritten by WriteValue,
// with each number written as a double. A parse failure, a non-object or a non-finite float gives
// no text and sets err when given.
std::optional<std::string> NormalizeJSONObject(const std::string& text, std::string* err) {
  nlohmann::json j = utils::jsonparse::Parse(text, false);
  if (j.is_discarded()) {
    if (err) *err = "invalid character in JSON text";
    return std::nullopt;
  }
  if (!j.is_object()) {
    if (err) *err = utils::UnmarshalError(j.type_name(), "an object");
    return std::nullopt;
  }
  if (!AllFinite(j)) {
    if (err) *err = "json: number out of range";
    return std::nullopt;
  }
  utils::JSONWriter w;
  WriteValue(w, j);
  return w.Take();
}

// Writes a channel's communication settings as a JSON object. A comm_type matching "serialport"
// without regard to case reads left_serialport; any other type reads left_network. With a failed
// query or no row, the object is still written, with empty strings and zeros.
std::string GetCommunicateConfig(utils::sqldb::DB& db, const std::string& comm_type, const std::string& channel_name) {
  utils::JSONWriter w;
  utils::sqldb::Rows rows;
  std::string err;
  bool serial = utils::EqualFold(comm_type, "serialport");
  const char* sql = serial ? "SELECT com,baudRate,dataBit,parity,stopBit,timeout FROM left_serialport WHERE channelName=?"
                           : "SELECT ip,port,timeout FROM left_network WHERE channelName=?";
  bool have_row = false;
  if (!db.Query(sql, {channel_name}, rows, &err)) {
    checkErr(err);
  } else if (!rows.Next()) {
    // A missing row is logged as an error, but the object below still gets all its keys.
    checkErr(rows.Err().empty() ? "sql: no rows in result set" : rows.Err());
  } else {
    have_row = true;
  }
  // Fields are read in order; the first one that fails ends the reading and
  // the rest keep their zero values.
  bool ok = have_row;
  auto text = [&](int i, std::string& out) {
    if (ok && !rows.Text(i, out, &err)) ok = false;
  };
  auto uint = [&](int i, uint64_t max, const char* type, uint64_t& out) {
    if (ok && !ReadUint(rows, i, max, type, out, &err)) ok = false;
  };
  if (serial) {
    std::string com, parity;
    uint64_t baud = 0, data = 0, timeout = 0;
    float stop = 0;
    text(0, com);
    uint(1, std::numeric_limits<uint32_t>::max(), "uint32", baud);
    uint(2, std::numeric_limits<uint8_t>::max(), "uint8", data);
    text(3, parity);
    // The stop bit is read as a double and narrowed to float; it is written through
    // FormatFloatJSON.
    if (ok) {
      double d = 0;
      if (rows.Float(4, d, &err)) stop = static_cast<float>(d);
      else ok = false;
    }
    uint(5, std::numeric_limits<uint32_t>::max(), "uint32", timeout);
    // Only the first failing field's error is logged, and only when a row existed, because the
    // missing-row case was already logged.
    if (have_row && !ok) checkErr(err);
    w.BeginObject();
    w.Key("com").String(com);
    w.Key("baudRate").Uint(baud);
    w.Key("dataBit").Uint(data);
    w.Key("parity").String(parity);
    w.Key("stopBit").Raw(logger::FormatFloatJSON(stop, true));
    w.Key("timeout").Uint(timeout);
    w.EndObject();
  } else {
    std::string ip;
    uint64_t port = 0, timeout = 0;
    text(0, ip);
    uint(1, std::numeric_limits<uint32_t>::max(), "uint32", port);
    uint(2, std::numeric_limits<uint32_t>::max(), "uint32", timeout);
    if (have_row && !ok) checkErr(err);
    w.BeginObject();
    w.Key("ip").String(ip);
    w.Key("port").Uint(port);
    w.Key("timeout").Uint(timeout);
    w.EndObject();
  }
  return w.Take();
}

// Returns one device's tags as JSON object texts, read from the join of left_inputTag with the
// category's table. Each tag that has a text id is registered under input_name and device_code.
// The result is empty when the category is NULL, empty or not an existing table.
std::vector<std::string> GetTags(utils::sqldb::DB& db, leftcache::IStructure& registry, const NullString& category,
                                 const std::string& device_code, const std::string& input_name) {
  std::vector<std::string> out;
  const std::string cat = category.value_or("");
  // The category names a table of the configuration: it must exist and is
  // quoted; the device code is a bound parameter.
  if (cat.empty() || !db.TableExists(cat)) {
    checkErr("no such table: " + cat);
    return out;
  }
  const std::string t = QuoteIdent(cat);
  const std::string sql =
      "SELECT left_inputTag.deviceCode || '.' || left_inputTag.tagCode as id,left_inputTag.deviceCode,"
      "left_inputTag.tagCode,left_inputTag.description,left_inputTag.objectType," +
      t + ".* FROM " + t + ",left_inputTag WHERE left_inputTag.deviceCode=? and left_inputTag.id=" + t + ".id";
  utils::sqldb::Rows rows;
  std::string err;
  if (!db.Query(sql, {device_code}, rows, &err)) {
    checkErr(err);
    return out;
  }
  // Names are taken once. Later columns overwrite earlier ones of the same name in the map below.
  // For example, the computed id (deviceCode.tagCode) is replaced by the category table's own id,
  // which equals left_inputTag.id.
  const int n = rows.ColumnCount();
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) names.push_back(rows.ColumnName(i));
  while (rows.Next()) {
    std::map<std::string, MetalScanner> tag;  // byte order of names
    for (int i = 0; i < n; ++i) {
      const std::string& name = names[i];
      // Matched by name, so a category column called cid or description is dropped as well.
      if (name == "cid" || name == "description" || name == "deviceCode" || name == "tagCode") continue;
      auto v = rows.Value(i);
      MetalScanner m = nullptr;
      // Integers and floats keep their type and text is trimmed; NULL or any other value becomes
      // null.
      if (auto* iv = std::get_if<int64_t>(&v)) m = *iv;
      else if (auto* dv = std::get_if<double>(&v)) m = *dv;
      else if (auto* sv = std::get_if<std::string>(&v)) m = Trim(*sv);
      tag[name] = std::move(m);
    }
    utils::JSONWriter w;
    w.BeginObject();
    for (const auto& [k, v] : tag) {
      w.Key(k);
      if (auto* iv = std::get_if<int64_t>(&v)) w.Int(*iv);
      else if (auto* dv = std::get_if<double>(&v)) w.Double(*dv);
      else if (auto* sv = std::get_if<std::string>(&v)) w.String(*sv);
      else w.Null();
    }
    w.EndObject();
    out.push_back(w.Take());

    // Register the tag; a row without a text id cannot be addressed.
    auto id = tag.find("id");
    if (id == tag.end() || !std::holds_alternative<std::string>(id->second)) {
      Log().Errorf("tag of device %s without a text id is not registered", device_code);
      continue;
    }
    std::string ot;
    // An integer objectType is turned into its decimal text before the conversion.
    if (auto it = tag.find("objectType"); it != tag.end()) {
      if (auto* s = std::get_if<std::string>(&it->second)) ot = *s;
      else if (auto* iv = std::get_if<int64_t>(&it->second)) ot = std::to_string(*iv);
    }
    model::TagModel tm;
    tm.TagId = std::get<std::string>(id->second);
    tm.DriverName = input_name;
    tm.DeviceCode = device_code;
    tm.ObjectType = model::ConvertObjectType(ot);
    registry.InsertTag(tm);
  }
  if (!rows.Err().empty()) checkErr(rows.Err());
  // The device's bit sub-tags are registered with its tags; they never
  // enter the task document.
  processorsSets::bitsSets::InnerGetFilterBits(db, input_name, device_code, registry);
  return out;
}

// Writes each enabled device of a channel as an object with device, slaveID, an optional advance
// and its tags from GetTags. At the end it registers all the device models under the channel in
// one call. When given, *any_tag tells whether at least one device returned a tag.
std::vector<std::string> GetDevices(utils::sqldb::DB& db, leftcache::IStructure& registry, const NullString& category,
                                    const std::string& channel_name, const std::string& input_name, bool* any_tag) {
  std::vector<std::string> out;
  if (any_tag) *any_tag = false;
  utils::sqldb::Rows rows;
  std::string err;
  if (!db.Query("SELECT text,description,channelName,slaveID,advance FROM left_Device WHERE channelName=? and disable=0",
                {channel_name}, rows, &err)) {
    checkErr(err);
    return out;
  }
  std::vector<model::DeviceModel> models;
  while (rows.Next()) {
    NullString code, desc, chan, slave, advance;
    rows.NullableText(0, code, &err);
    rows.NullableText(1, desc, &err);
    rows.NullableText(2, chan, &err);
    rows.NullableText(3, slave, &err);
    rows.NullableText(4, advance, &err);
    // A NULL device code looks up tags under the empty code.
    auto tags = GetTags(db, registry, category, code.value_or(""), input_name);
    if (!tags.empty() && any_tag) *any_tag = true;
    utils::JSONWriter w;
    w.BeginObject();
    w.Key("device");
    WriteNullString(w, code);
    w.Key("slaveID");
    WriteNullString(w, slave);
    WriteAdvance(w, advance, "GetDevices Json To Map err: %v");
    w.Key("tags").Raw(JoinArray(std::move(tags)));
    w.EndObject();
    out.push_back(w.Take());
    // The registered model holds empty strings where the JSON holds nulls.
    models.push_back(model::DeviceModel{code.value_or(""), desc.value_or(""), channel_name, slave.value_or(""),
                                        advance.value_or("")});
  }
  if (!rows.Err().empty()) checkErr(rows.Err());
  // This runs even when no device was read, passing an empty list.
  registry.InsertDevices(channel_name, models);
  return out;
}

// Builds one protocol's task text: an array of its channels, each with its settings, communication
// config and devices. Only channels that gave at least one tag are kept, and the result is empty
// when none did.
std::string GetChannels(utils::sqldb::DB& db, leftcache::IStructure& registry, const NullString& category,
                        const std::string& comm_type, const std::string& input_name) {
  utils::sqldb::Rows rows;
  std::string err;
  if (!db.Query("SELECT * FROM left_Channel WHERE protocol=?", {input_name}, rows, &err)) {
    checkErr(err);
    return "";
  }
  // SELECT * is read by position, so at least six columns are needed. The first six are taken as
  // name, protocol, advance, retry count, poll interval and com interval.
  if (rows.ColumnCount() < 6) {
    checkErr(logger::Sprintf("sql: expected %d destination arguments in Scan, not 6", rows.ColumnCount()));
    return "";
  }
  std::vector<std::string> channels;
  while (rows.Next()) {
    NullString name, protocol, advance;
    NullInt64 retry, poll, com;
    std::string rerr;
    if (!rows.NullableText(0, name, &rerr) || !rows.NullableText(1, protocol, &rerr) ||
        !rows.NullableText(2, advance, &rerr) || !rows.NullableInt(3, retry, &rerr) ||
        !rows.NullableInt(4, poll, &rerr) || !rows.NullableInt(5, com, &rerr)) {
      checkErr(rerr);
      continue;
    }
    utils::JSONWriter w;
    w.BeginObject();
    w.Key("channel");
    WriteNullString(w, name);
    w.Key("protocol");
    WriteNullString(w, protocol);
    WriteAdvance(w, advance, "GetChannels Json ToMap err: %v");
    w.Key("retryCount");
    WriteNullInt(w, retry);
    w.Key("pollInterval");
    WriteNullInt(w, poll);
    w.Key("comInterval");
    WriteNullInt(w, com);
    bool any_tag = false;
    // Without a communication type no devices are read, any_tag stays false and the channel is
    // dropped. GetProtocols only calls this with a non-empty type.
    if (!comm_type.empty()) {
      auto devices = GetDevices(db, registry, category, name.value_or(""), input_name, &any_tag);
      w.Key("config").Raw(GetCommunicateConfig(db, comm_type, name.value_or("")));
      w.Key("devices").Raw(JoinArray(std::move(devices)));
    }
    w.EndObject();
    // Only channels with at least one tag are worth starting.
    if (any_tag) channels.push_back(w.Take());
  }
  if (!rows.Err().empty()) checkErr(rows.Err());
  if (channels.empty()) return "";
  return JoinArray(std::move(channels));
}

// Reads every protocol and returns those with a non-empty task text, registering their tags and
// devices along the way.
std::vector<StructProtocol> GetProtocols(utils::sqldb::DB& db, leftcache::IStructure& registry) {
  std::vector<StructProtocol> out;
  utils::sqldb::Rows rows;
  std::string err;
  if (!db.Query("SELECT name,category,protocolText,type,dllName FROM left_protocol;", rows, &err)) {
    checkErr(err);
    return out;
  }
  while (rows.Next()) {
    StructProtocol p;
    NullString dll;
    std::string rerr;
    // Columns are read in order; a failure is logged and the row goes on
    // with what was read.
    if (!rows.Text(0, p.Name, &rerr) || !rows.NullableText(1, p.Category, &rerr) ||
        !rows.Text(2, p.ProtocolText, &rerr) || !rows.NullableText(3, p.CommType, &rerr) ||
        !rows.NullableText(4, dll, &rerr)) {
      checkErr(rerr);
    }
    // There are three cases. A non-empty communication type gives a channel task, and the protocol
    // named "System" is skipped. Any other protocol reads its tags directly, with its lower-cased
    // name as the device code; for example, "Calc" reads device "calc".
    if (p.CommType && !p.CommType->empty()) {
      p.Task = GetChannels(db, registry, p.Category, *p.CommType, p.Name);
    } else if (p.Name == "System") {
      continue;  // the system tags are built elsewhere
    } else {
      auto tags = GetTags(db, registry, p.Category, utils::Lower(p.Name), p.Name);
      if (!tags.empty()) p.Task = JoinArray(std::move(tags));
    }
    if (dll && !dll->empty()) p.DllName = *dll;
    // Protocols that produced no task, including those whose reads failed, are left out.
    if (!p.Task.empty()) out.push_back(std::move(p));
  }
  if (!rows.Err().empty()) checkErr(rows.Err());
  return out;
}

}  // namespace left::leftdb::inputsSets
