/*
 * Decodes the JSON text of a link's configuration into a BaseStruct. Keys match in any letter
 * case, and each known field is checked for kind and range. The Get helpers share one contract:
 * JSON null leaves the target untouched, and a wrong kind fails with a type error in `err`.
 * DecodeBaseStruct fills a copy and writes it back only on success. MaskConfigText masks secrets
 * through the parsed tree and falls back to a regex when the text does not parse.
 */
#include "right/outputs/mqttService/mqtt_service.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <regex>

#include "utils/gojson.h"
#include "utils/jsonparse/jsonparse.h"
#include "utils/strings.h"

namespace right::outputs::mqttService {
namespace {

using ojson = nlohmann::ordered_json;

std::string TypeError(const ojson& v, const std::string& field, const char* type) {
  return utils::UnmarshalError(utils::JSONKindShown(v), "field \"" + field + "\" of type " + type);
}

bool GetText(const ojson& v, const std::string& field, std::string& out, std::string* err) {
  if (v.is_null()) return true;
  if (!v.is_string()) {
    *err = TypeError(v, field, "string");
    return false;
  }
  out = v.get<std::string>();
  return true;
}

bool GetBool(const ojson& v, const std::string& field, bool& out, std::string* err) {
  if (v.is_null()) return true;
  if (!v.is_boolean()) {
    *err = TypeError(v, field, "bool");
    return false;
  }
  out = v.get<bool>();
  return true;
}

// An integer within [lo, hi]; a fractional or out-of-range number fails.
bool GetInt(const ojson& v, const std::string& field, int64_t lo, int64_t hi, const char* type, int64_t& out,
            std::string* err) {
  if (v.is_null()) return true;
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    // Non-negative JSON integers arrive here as unsigned. The lo check applies only when lo is
    // positive, because casting a negative lo would wrap. maxPayload 0 fails against lo 1, and qos
    // 256 fails against hi 255.
    if (u > static_cast<uint64_t>(hi) || (lo > 0 && u < static_cast<uint64_t>(lo))) {
      *err = TypeError(v, field, type);
      return false;
    }
    out = static_cast<int64_t>(u);
    return true;
  }
  // Handles negative integers; a fractional number such as 1.5 matches neither branch and fails
  // below.
  if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    if (i < lo || i > hi) {
      *err = TypeError(v, field, type);
      return false;
    }
    out = i;
    return true;
  }
  *err = TypeError(v, field, type);
  return false;
}

bool GetQos(const ojson& v, const std::string& field, uint8_t& out, std::string* err) {
  // Starts from the current value, so a null QoS leaves it unchanged.
  int64_t q = out;
  if (!GetInt(v, field, 0, 255, "uint8", q, err)) return false;
  out = static_cast<uint8_t>(q);
  return true;
}

bool DecodeLastwill(const ojson& v, LastwillStruct& w, std::string* err) {
  if (v.is_null()) return true;
  if (!v.is_object()) {
    *err = TypeError(v, "lastwill", "LastwillStruct");
    return false;
  }
  // Keys match in any letter case; unknown ones such as "x" are ignored.
  for (const auto& [key, val] : v.items()) {
    const std::string k = utils::Lower(key);
    bool ok = true;
    if (k == "qos")
      ok = GetQos(val, "lastwill.qos", w.Qos, err);
    else if (k == "retain")
      ok = GetBool(val, "lastwill.retain", w.Retain, err);
    else if (k == "topic")
      ok = GetText(val, "lastwill.topic", w.Topic, err);
    else if (k == "message")
      ok = GetText(val, "lastwill.message", w.Message, err);
    if (!ok) return false;
  }
  return true;
}

constexpr int64_t kIntMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kIntMax = std::numeric_limits<int64_t>::max();

// Replaces the value of a password or secret member at any depth, whatever its kind, and recurses
// into every other member and array element.
void MaskMembers(ojson& v) {
  if (v.is_object()) {
    for (auto& [key, val] : v.items()) {
      const std::string k = utils::Lower(key);
      if (k == "password" || k == "secret") {
        val = "******";
      } else {
        MaskMembers(val);
      }
    }
  } else if (v.is_array()) {
    for (auto& e : v) MaskMembers(e);
  }
}

}  // namespace

const logger::Logger& Log() {
  // Never destroyed, so the logger stays usable during static destruction.
  static const logger::Logger* log = new logger::Logger("MQTT");
  return *log;
}

bool DecodeBaseStruct(const std::string& text, BaseStruct& out, std::string* err) {
  std::string scratch;
  if (!err) err = &scratch;
  ojson doc;
  try {
    // Ordered JSON keeps members in document order, so the loop below applies them in text order:
    // with "port":1 then "PORT":2, Port ends as 2.
    doc = utils::jsonparse::Parse<ojson>(text);
  } catch (const ojson::parse_error& e) {
    *err = e.what();
    return false;
  }
  if (doc.is_null()) return true;  // "null" decodes to nothing
  if (!doc.is_object()) {
    *err = utils::UnmarshalError(utils::JSONKind(doc), "a link configuration object");
    return false;
  }
  // Decodes into a copy, so `out` keeps its prior value after any failure.
  BaseStruct b = out;
  for (const auto& [key, val] : doc.items()) {
    const std::string k = utils::Lower(key);
    bool ok = true;
    // Each key is lowered once before matching. "ssl" is copied as a plain JSON value of any kind
    // and checked later in BuildClientOptions; "maxPayload" is the only integer that must be at
    // least 1.
    if (k == "clean_session")
      ok = GetBool(val, key, b.CleanSession, err);
    else if (k == "clientid")
      ok = GetText(val, key, b.Clientid, err);
    else if (k == "ip")
      ok = GetText(val, key, b.IP, err);
    else if (k == "keep_alive")
      ok = GetInt(val, key, kIntMin, kIntMax, "int", b.KeepAlive, err);
    else if (k == "password")
      ok = GetText(val, key, b.Password, err);
    else if (k == "port")
      ok = GetInt(val, key, kIntMin, kIntMax, "int", b.Port, err);
    else if (k == "ssl")
      b.SSL = nlohmann::json::parse(val.dump());
    else if (k == "timeout")
      ok = GetInt(val, key, kIntMin, kIntMax, "int", b.Timeout, err);
    else if (k == "username")
      ok = GetText(val, key, b.Username, err);
    else if (k == "lastwill")
      ok = DecodeLastwill(val, b.Lastwill, err);
    else if (k == "remark")
      ok = GetText(val, key, b.Remark, err);
    else if (k == "tlsverify")
      ok = GetBool(val, key, b.TlsVerify, err);
    else if (k == "maxpayload")
      ok = GetInt(val, key, 1, kIntMax, "int", b.MaxPayload, err);
    // Stops at the first bad value, with `err` naming that field.
    if (!ok) return false;
  }
  out = std::move(b);
  return true;
}

std::string MaskConfigText(const std::string& text) {
  try {
    ojson doc = utils::jsonparse::Parse<ojson>(text);
    MaskMembers(doc);
    // A parsed document is dumped again in compact form, so the original whitespace and layout are
    // not kept.
    return doc.dump();
  } catch (const std::exception&) {
    // not JSON: mask what looks like a secret member
  }
  // Matches a quoted "password" or "secret" key in any case, followed by either a quoted value
  // (escapes included, closing quote optional for cut-off text) or a bare run up to a comma,
  // brace, bracket or space. So {"password": 98765, "x" becomes {"password": "******", "x".
  static const std::regex member(R"re(("(?:password|secret)"\s*:\s*)("(?:[^"\\]|\\.)*"?|[^,}\]\s]*))re",
                                 std::regex::icase);
  return std::regex_replace(text, member, "$1\"******\"");
}

// For link "L" this gives "system.L", the id that InsertStatus writes under.
std::string StatusTagId(const std::string& link_name) { return "system." + link_name; }

}  // namespace right::outputs::mqttService
