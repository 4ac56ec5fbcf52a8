/*
 * Decodes JSON text into HJ 212 packet, link and device records. Keys are matched exactly first
 * and then without regard to case; unknown keys and null values are ignored. Each known field is
 * stored through its setter. The first value of the wrong type becomes an error worded like Go's
 * encoding/json, while the other fields are still set. Link records reuse the packet fields and
 * add their own.
 */
#include "right/outputs/hj212pusher/infos/infos.h"

#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>

#include "utils/gojson.h"
#include "utils/strings.h"

namespace right::outputs::hj212pusher::infos {
namespace {

using ojson = nlohmann::ordered_json;

// One field of a record: its key and how a value is stored; the setter
// returns the wanted type's name when the value has another type.
template <class T>
struct Field {
  // Matched exactly first and then by case-folding, so "Port" sets port.
  std::string_view key;
  // Returns null on success; on a wrong type the field is left unchanged.
  std::function<const char*(T&, const ojson&)> set;
};

const char* SetText(std::string& f, const ojson& v) {
  if (!v.is_string()) return "string";
  f = v.get<std::string>();
  return nullptr;
}

template <class U>
const char* SetUnsigned(U& f, const ojson& v, const char* name) {
  // For a uint8 field, 300 returns "uint8" and -1 returns the name, leaving the field as it was.
  if (!v.is_number_unsigned()) {
    // A non-negative integer may arrive as a signed integer value.
    if (v.is_number_integer() && v.get<int64_t>() >= 0) {
      auto x = static_cast<uint64_t>(v.get<int64_t>());
      if (x > std::numeric_limits<U>::max()) return name;
      f = static_cast<U>(x);
      return nullptr;
    }
    return name;
  }
  uint64_t x = v.get<uint64_t>();
  if (x > std::numeric_limits<U>::max()) return name;
  f = static_cast<U>(x);
  return nullptr;
}

const char* SetInt(int64_t& f, const ojson& v) {
  // Negative and signed values are taken as they are; unsigned ones only up to the int64 maximum,
  // so 2^63 returns "int".
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    f = v.get<int64_t>();
    return nullptr;
  }
  if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    f = static_cast<int64_t>(v.get<uint64_t>());
    return nullptr;
  }
  return "int";
}

const char* SetBool(bool& f, const ojson& v) {
  if (!v.is_boolean()) return "bool";
  f = v.get<bool>();
  return nullptr;
}

// ["a", 3, null] stores {"a", "", ""} and returns "string": non-text elements become empty
// strings, but only non-null ones are reported.
const char* SetTexts(std::vector<std::string>& f, const ojson& v) {
  if (!v.is_array()) return "[]string";
  std::vector<std::string> out;
  const char* bad = nullptr;
  for (const auto& e : v) {
    if (e.is_string()) {
      out.push_back(e.get<std::string>());
    } else {
      if (!e.is_null() && !bad) bad = "string";
      out.emplace_back();
    }
  }
  f = std::move(out);
  return bad;
}

template <class T>
Error Decode(const std::string& json, const char* type_name, const std::vector<Field<T>>& fields, T& out) {
  ojson doc;
  try {
    doc = ojson::parse(json);
  } catch (const std::exception& e) {
    // Empty input gets its own message instead of the parser's.
    if (json.empty()) return std::string("unexpected end of JSON input");
    return std::string(e.what());
  }
  // A JSON null leaves the record as it was and is no error.
  if (doc.is_null()) return std::nullopt;
  if (!doc.is_object()) {
    return "json: cannot unmarshal " + std::string(utils::JSONKind(doc)) + " into Go value of type infos." + type_name;
  }
  Error first;
  for (const auto& [key, value] : doc.items()) {
    const Field<T>* hit = nullptr;
    for (const auto& f : fields) {
      // An exact key match wins over a case-folded one.
      if (f.key == key) {
        hit = &f;
        break;
      }
    }
    if (!hit) {
      for (const auto& f : fields) {
        if (utils::EqualFold(f.key, key)) {
          hit = &f;
          break;
        }
      }
    }
    if (!hit || value.is_null()) continue;
    // Later mismatches are not reported, but their fields are still tried.
    if (const char* want = hit->set(out, value); want && !first) {
      first = "json: cannot unmarshal " + utils::JSONKindShown(value) + " into Go struct field " + type_name + "." +
              std::string(hit->key) + " of type " + want;
    }
  }
  return first;
}

template <class T>
std::vector<Field<T>> PacketFields() {
  return {
      {"header", [](T& r, const ojson& v) { return SetText(r.Header, v); }},
      {"tail", [](T& r, const ojson& v) { return SetText(r.Tail, v); }},
      {"sequence", [](T& r, const ojson& v) { return SetTexts(r.Sequence, v); }},
  };
}

}  // namespace

Error DecodePacketInfo(const std::string& json, Hj212PacketInfo& out) {
  // The field table is built once, on first use.
  static const auto fields = PacketFields<Hj212PacketInfo>();
  return Decode(json, "Hj212PacketInfo", fields, out);
}

Error DecodeLinkInfo(const std::string& json, Hj212LinkInfo& out) {
  using T = Hj212LinkInfo;
  static const auto fields = [] {
    // Link records take header, tail and sequence from the packet fields and then add the link's
    // own.
    auto f = PacketFields<T>();
    std::vector<Field<T>> more = {
        {"name", [](T& r, const ojson& v) { return SetText(r.Name, v); }},
        {"protocol", [](T& r, const ojson& v) { return SetText(r.Protocol, v); }},
        {"version", [](T& r, const ojson& v) { return SetText(r.Version, v); }},
        {"ip", [](T& r, const ojson& v) { return SetText(r.IP, v); }},
        {"port", [](T& r, const ojson& v) { return SetUnsigned(r.Port, v, "uint"); }},
        {"com", [](T& r, const ojson& v) { return SetText(r.Com, v); }},
        {"baud", [](T& r, const ojson& v) { return SetInt(r.Baud, v); }},
        {"databit", [](T& r, const ojson& v) { return SetInt(r.Databit, v); }},
        {"stopbit", [](T& r, const ojson& v) { return SetInt(r.Stopbit, v); }},
        {"parity", [](T& r, const ojson& v) { return SetInt(r.Parity, v); }},
        {"writeTimeout", [](T& r, const ojson& v) { return SetInt(r.WriteTimeout, v); }},
    };
    f.insert(f.end(), more.begin(), more.end());
    return f;
  }();
  return Decode(json, "Hj212LinkInfo", fields, out);
}

Error DecodeDeviceInfo(const std::string& json, Hj212DeviceInfo& out) {
  using T = Hj212DeviceInfo;
  // Device keys are upper-case, such as "MN" and "Flag"; lower-case input still matches by
  // case-folding.
  static const std::vector<Field<T>> fields = {
      {"QN", [](T& r, const ojson& v) { return SetText(r.QN, v); }},
      {"ST", [](T& r, const ojson& v) { return SetText(r.ST, v); }},
      {"CN", [](T& r, const ojson& v) { return SetUnsigned(r.CN, v, "uint16"); }},
      {"PW", [](T& r, const ojson& v) { return SetText(r.PW, v); }},
      {"MN", [](T& r, const ojson& v) { return SetText(r.MN, v); }},
      {"Flag", [](T& r, const ojson& v) { return SetUnsigned(r.Flag, v, "uint8"); }},
      {"WithStatus", [](T& r, const ojson& v) { return SetBool(r.WithStatus, v); }},
      {"TimerParam", [](T& r, const ojson& v) { return SetText(r.TimerParam, v); }},
  };
  return Decode(json, "Hj212DeviceInfo", fields, out);
}

}  // namespace right::outputs::hj212pusher::infos
