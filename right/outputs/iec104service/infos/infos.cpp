/*
 * Parses IEC 104 link settings from JSON text, and maps area and data-type names to enum values
 * and address bases. Fields holds one parsed JSON object and shares the caller's error. Each
 * Unsigned or Bool call finds a key without regard to case and records the first type or range
 * failure in that error. Once the error is set, later calls do nothing. DecodeAdvance and
 * DecodeParams fill a local struct and copy it to out only when no error was set.
 */
#include "right/outputs/iec104service/infos/infos.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <nlohmann/json.hpp>

namespace right::outputs::iec104service::infos {

namespace {

// Lowercases each byte as unsigned char so that bytes above 127 never reach tolower as negative
// values; strings of different lengths fail before any comparison.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string Kind(const nlohmann::json& v) {
  // The error text includes the number itself, e.g. -3 gives "number -3".
  if (v.is_number()) return "number " + v.dump();
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// A JSON object's fields, matched by name without regard to case.
class Fields {
 public:
  // After a parse failure doc_ stays null, so Find returns nullptr and every field call is a
  // no-op. A top-level null is accepted and yields no fields.
  Fields(const std::string& text, const char* type, utils::Error& err) : type_(type), err_(err) {
    try {
      doc_ = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
      err_ = std::string(e.what());
      return;
    }
    if (!doc_.is_object() && !doc_.is_null()) {
      err_ = "json: cannot unmarshal " + Kind(doc_) + " into Go value of type " + type_;
    }
  }
  // Unsigned field of at most `max`; null leaves it alone. True when it
  // was set.
  template <class T>
  bool Unsigned(const char* key, T& out, std::uint64_t max, const char* typeName) {
    const nlohmann::json* v = Find(key);
    // A set err_ skips this field, so only the first failure is reported.
    if (!v || v->is_null() || err_) return false;
    // Rejects floats, negative integers and values above max, e.g. 70000 for "k" with max 65535.
    if (!v->is_number_integer() || (v->is_number_integer() && !v->is_number_unsigned() && v->get<std::int64_t>() < 0) ||
        v->get<std::uint64_t>() > max) {
      err_ = "json: cannot unmarshal " + Kind(*v) + " into Go struct field " + type_ + "." + key + " of type " +
             typeName;
      return false;
    }
    out = static_cast<T>(v->get<std::uint64_t>());
    return true;
  }
  void Bool(const char* key, bool& out) {
    const nlohmann::json* v = Find(key);
    if (!v || v->is_null() || err_) return;
    if (!v->is_boolean()) {
      err_ = "json: cannot unmarshal " + Kind(*v) + " into Go struct field " + type_ + "." + key + " of type bool";
      return;
    }
    out = v->get<bool>();
  }

 private:
  const nlohmann::json* Find(const char* key) const {
    if (!doc_.is_object()) return nullptr;
    const nlohmann::json* found = nullptr;
    for (auto it = doc_.begin(); it != doc_.end(); ++it) {
      // An exact match returns at once; otherwise the first case-insensitive match found is kept.
      if (it.key() == key) return &it.value();  // an exact match wins
      if (!found && EqualFold(it.key(), key)) found = &it.value();
    }
    return found;
  }
  nlohmann::json doc_;
  std::string type_;
  utils::Error& err_;
};

}  // namespace

IEC104AreaTypeID ParseIEC104AreaType(std::string_view text) {
  if (EqualFold(text, "DI")) return DI;
  if (EqualFold(text, "AI")) return AI;
  if (EqualFold(text, "Counter")) return Counter;
  if (EqualFold(text, "DO")) return DO;
  if (EqualFold(text, "AO")) return AO;
  return Unknown;
}

asdu::TypeID ParseIEC104DataType(std::string_view text) {
  if (EqualFold(text, "SinglePoint")) return asdu::M_SP_NA_1;
  if (EqualFold(text, "SingleCommand")) return asdu::C_SC_NA_1;
  if (EqualFold(text, "MeasureValue_NC")) return asdu::M_ME_NC_1;
  if (EqualFold(text, "SetPointCommand")) return asdu::C_SE_NC_1;
  // Unrecognized names yield a value-initialized TypeID.
  return asdu::TypeID{};
}

std::uint32_t IEC104AreaAddressBase(IEC104AreaTypeID area) {
  switch (area) {
    case AI:
      return 0x4001;
    case Counter:
      return 0x6401;
    case DO:
      return 0x6001;
    case AO:
      return 0x6201;
    default:
      // DI and Unknown share base 0x0001.
      return 0x0001;
  }
}

utils::Error DecodeAdvance(const std::string& text, IEC104LinkAdvance& out) {
  utils::Error err;
  Fields f(text, "infos.IEC104LinkAdvance", err);
  IEC104LinkAdvance a;
  f.Unsigned("k", a.K, 65535, "uint16");
  f.Unsigned("w", a.W, 65535, "uint16");
  f.Unsigned("t0", a.T0, 255, "uint8");
  f.Unsigned("t1", a.T1, 255, "uint8");
  f.Unsigned("t2", a.T2, 255, "uint8");
  f.Unsigned("t3", a.T3, std::numeric_limits<std::uint32_t>::max(), "uint");
  // On error out keeps its previous contents.
  if (!err) out = a;
  return err;
}

utils::Error DecodeParams(const std::string& text, IEC104LinkParams& out) {
  utils::Error err;
  Fields f(text, "infos.IEC104LinkParams", err);
  IEC104LinkParams p;
  f.Bool("cycle", p.UseCycle);
  f.Unsigned("cycleInterval", p.CycleInterval, std::numeric_limits<std::uint32_t>::max(), "uint");
  f.Bool("spont", p.UseSpont);
  f.Bool("clock", p.UseClock);
  std::uint32_t maxConnections = 0;
  // MaxConnections changes only when the key is present and valid; otherwise it keeps its default.
  if (f.Unsigned("maxConnections", maxConnections, std::numeric_limits<std::uint32_t>::max(), "uint")) {
    p.MaxConnections = maxConnections;
  }
  if (!err) out = p;
  return err;
}

}  // namespace right::outputs::iec104service::infos
