/*
 * Decodes the InfluxDB settings and attribute mapping from JSON and turns batches of records into
 * line-protocol points. Small Take helpers each read one typed key, leave absent or null keys
 * untouched and report a wrong type with Mistyped's text. DecodeConnectInfo and DecodeDataStruct
 * reset their output and stop at the first error. AppendPoints escapes the measurement and mapped
 * keys once, then writes one line per record. It checks each tag id with Unwritable and leaves out
 * only the records that fail. QueryEscape and Millis shape values for the HTTP request.
 */
#include "right/outputs/rdb/influxdb/influxdb.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>

#include "utils/mask.h"

namespace right::outputs::rdb::influxdb {
namespace {

using nlohmann::json;

// Null also falls into the default, but the Take helpers return before a null value reaches
// Mistyped.
const char* TypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

// Empty or all-whitespace text fails with its own message before nlohmann is called. Parse errors
// come back as the exception's text.
Error Parse(const std::string& text, json& out) {
  if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); }))
    return "unexpected end of JSON input";
  try {
    out = json::parse(text);
  } catch (const json::exception& e) {
    return std::string(e.what());
  }
  return {};
}

// A quoted port gives "json: cannot unmarshal string into field port of type int". A number also
// shows its value, as in "number 1.5".
Error Mistyped(const json& v, const std::string& key, const char* want) {
  std::string what = TypeName(v);
  if (v.is_number()) what += " " + v.dump();
  return "json: cannot unmarshal " + what + " into field " + key + " of type " + want;
}

Error TakeString(const json& obj, const std::string& key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Mistyped(*it, key, "string");
  out = it->get<std::string>();
  return {};
}

// Floats such as 80.5 are refused. So is an unsigned value above INT64_MAX, which get<int64_t>
// could not hold.
Error TakeInt(const json& obj, const std::string& key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_number_integer()) return Mistyped(*it, key, "int");
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
    return Mistyped(*it, key, "int");
  out = it->get<int64_t>();
  return {};
}

Error TakeSeconds(const json& obj, const std::string& key, double& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // Integers and floats are both accepted, but zero or a negative value fails: 0.5 passes and 0
  // does not.
  if (!it->is_number() || it->get<double>() <= 0) return Mistyped(*it, key, "positive number");
  out = it->get<double>();
  return {};
}

Error TakeMap(const json& obj, const std::string& key, std::vector<std::pair<std::string, std::string>>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_object()) return Mistyped(*it, key, "map[string]string");
  // nlohmann objects iterate in key order, so the pairs come out sorted by attribute name. A
  // non-string value names its path, such as "tag.id".
  for (const auto& [k, v] : it->items()) {
    if (!v.is_string()) return Mistyped(v, key + "." + k, "string");
    out.emplace_back(k, v.get<std::string>());
  }
  return {};
}

bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

// Why `s` cannot be written where `special` are the separators; null when it
// can.
const char* Unwritable(const std::string& s, const char* special) {
  // Line breaks are checked first and take that reason. For the backslash rule, a backslash before
  // a letter passes, while a trailing one or one before a comma fails. A NUL after it also
  // matches, because strchr finds the terminator of special.
  if (HasLineBreak(s)) return "holds a line break";
  // InfluxDB keeps "\\" as two characters and has no way to write a backslash
  // before a separator or at the end: such a text could end the key early.
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] == '\\' && (i + 1 == s.size() || std::strchr(special, s[i + 1])))
      return "holds a backslash before a separator or at its end";
  return nullptr;
}

// These are the separators of tag keys, tag values and field keys; the measurement uses only comma
// and blank.
constexpr const char* kKeySpecial = ", =";

Error Escape(const std::string& s, const char* special, const char* what, std::string& out) {
  if (const char* why = Unwritable(s, special)) return std::string(what) + " " + why + ": " + s;
  for (char c : s) {
    // The NUL test is needed because strchr also matches the terminator of special. As an example,
    // the blank in "my key" gets a backslash before it.
    if (std::strchr(special, c) && c != '\0') out.push_back('\\');
    out.push_back(c);
  }
  return {};
}

}  // namespace

Error DecodeConnectInfo(const std::string& text, bool v2, ConnectInfo& out) {
  // Reset first, so keys absent from this text keep their defaults rather than values from an
  // earlier decode.
  out = ConnectInfo{};
  json j;
  if (Error e = Parse(text, j)) return e;
  // The text "null" yields all defaults.
  if (j.is_null()) return {};
  if (!j.is_object()) return Mistyped(j, "connectInfo", "object");
  Error e;
  // Each assignment in the chain is tested in turn, so the first failing key's error is returned
  // and later keys are not read.
  if ((e = TakeString(j, "ip", out.IP)) || (e = TakeInt(j, "port", out.Port))) return e;
  if (v2) {
    // Only this version's keys are read: "username" and "password" are ignored for 2.x, and
    // "token" and "org" for 1.x.
    if ((e = TakeString(j, "token", out.Token)) || (e = TakeString(j, "org", out.Org))) return e;
  } else {
    if ((e = TakeString(j, "username", out.Username)) || (e = TakeString(j, "password", out.Password))) return e;
  }
  if ((e = TakeString(j, "dbname", out.DbName)) || (e = TakeString(j, "measurement", out.Measurement))) return e;
  if ((e = TakeSeconds(j, "connectTimeout", out.ConnectTimeout)) || (e = TakeSeconds(j, "writeTimeout", out.WriteTimeout)))
    return e;
  return {};
}

bool DataStruct::HasIdTag() const {
  return std::any_of(Tag.begin(), Tag.end(), [](const auto& p) { return p.first == "id"; });
}

Error DecodeDataStruct(const std::string& text, DataStruct& out) {
  out = DataStruct{};
  json j;
  if (Error e = Parse(text, j)) return e;
  if (j.is_null()) return {};
  if (!j.is_object()) return Mistyped(j, "dataStruct", "object");
  if (Error e = TakeMap(j, "tag", out.Tag)) return e;
  return TakeMap(j, "field", out.Field);
}

std::string MaskSecrets(const ConnectInfo& conn, const std::string& text) {
  std::vector<std::string> secrets;
  // Only non-empty secrets are handed to utils::MaskSecrets.
  if (!conn.Password.empty()) secrets.push_back(conn.Password);
  if (!conn.Token.empty()) secrets.push_back(conn.Token);
  return utils::MaskSecrets(text, secrets);
}

Error DecodeSettings(const std::string& connectionJson, const std::string& sql, bool v2, ConnectInfo& conn,
                     DataStruct& data) {
  // conn holds whatever was decoded before the failure, so a token read before a mistyped later
  // key is masked in the error.
  if (Error e = DecodeConnectInfo(connectionJson, v2, conn)) return MaskSecrets(conn, *e);
  return DecodeDataStruct(sql, data);
}

Error EscapeMeasurement(const std::string& s, std::string& out) { return Escape(s, ", ", "measurement", out); }
Error EscapeKey(const std::string& s, std::string& out) { return Escape(s, kKeySpecial, "key or tag value", out); }

void EscapeStringField(const std::string& s, std::string& out) {
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
}

Error AppendPoints(const model::Records& batch, const std::string& measurement, const DataStruct& map, int64_t time,
                   std::string& body, const SkipFn& skip) {
  std::string meas;
  if (measurement.empty()) return std::string("Point without measurement is unsupported");
  if (Error e = EscapeMeasurement(measurement, meas)) return e;
  // The tag and the fields, keys escaped once: fields in key order, a key
  // mapped twice keeps the last attribute.
  std::string tagPrefix;  // ",key="
  bool withTag = false;
  for (const auto& [attr, key] : map.Tag)
    if (attr == "id") {
      if (key.empty()) return std::string("tag key is empty");
      tagPrefix = ",";
      if (Error e = EscapeKey(key, tagPrefix)) return e;
      tagPrefix += "=";
      withTag = true;
    }
  enum Attr { Id, Val, Status, Timestamp };
  std::map<std::string, Attr> byKey;
  for (const auto& [attr, key] : map.Field) {
    Attr a;
    if (attr == "id") a = Id;
    else if (attr == "val") a = Val;
    else if (attr == "status") a = Status;
    else if (attr == "timestamp") a = Timestamp;
    else continue;
    if (key.empty()) return std::string("field key is empty");
    // std::map orders the keys and keeps the last attribute for a repeated key. Attributes other
    // than the four above were skipped.
    byKey[key] = a;
  }
  // Tags alone cannot form a point, so a mapping without a known field fails before anything is
  // appended.
  if (byKey.empty()) return std::string("Point without fields is unsupported");
  std::vector<std::pair<std::string, Attr>> fields;  // " key=" / ",key=" and what
  for (const auto& [key, a] : byKey) {
    // The first field key follows a blank, the rest a comma. With {"val":"value","status":"q"}
    // this gives " q=" then ",value=".
    std::string k(fields.empty() ? " " : ",");
    if (Error e = EscapeKey(key, k)) return e;
    k += "=";
    fields.emplace_back(std::move(k), a);
  }
  // Every line of the batch shares one time, and its line break ends the point.
  const std::string time_text = " " + std::to_string(time) + "\n";
  std::string out;
  out.reserve(batch.size() * 96);
  for (const auto& r : batch) {
    // A record with an empty id is written without the tag.
    const bool tagged = withTag && !r.Id.empty();
    if (const char* why = tagged ? Unwritable(r.Id, kKeySpecial) : nullptr) {
      // this record only: the others are written
      if (skip) skip(r, std::string("a tag value that ") + why);
      continue;
    }
    out += meas;
    if (tagged) {
      // The EscapeKey after this cannot fail, since Unwritable already passed this id, so its
      // result is dropped.
      out += tagPrefix;
      (void)EscapeKey(r.Id, out);
    }
    for (const auto& [k, a] : fields) {
      out += k;
      switch (a) {
        case Id:
        case Val:
          out.push_back('"');
          // id and val are written as quoted string fields, with quotes and backslashes escaped.
          EscapeStringField(a == Id ? r.Id : r.Val, out);
          out.push_back('"');
          break;
        case Status:
          out.push_back('"');
          out += model::QualityString(r.Status);
          out.push_back('"');
          break;
        case Timestamp:
          // The i suffix makes the timestamp an integer field.
          out += std::to_string(r.Timestamp);
          out.push_back('i');
          break;
      }
    }
    out += time_text;
  }
  // The lines are built in out and appended at once. Every failing check returns before body is
  // touched.
  body += out;
  return {};
}

std::string QueryEscape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // Letters, digits and -_.~ stay; every other byte becomes % and two upper-case hex digits. "my
    // org" becomes "my%20org" and "b&1" becomes "b%261".
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::chrono::milliseconds Millis(double seconds) {
  // The value is truncated to milliseconds with a floor of 1: 1 s gives 1000 ms, and 0.0004 s
  // gives 1 ms.
  return std::chrono::milliseconds(std::max<int64_t>(1, static_cast<int64_t>(seconds * 1000)));
}

}  // namespace right::outputs::rdb::influxdb
