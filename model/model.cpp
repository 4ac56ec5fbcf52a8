/*
 * Gives records and their codes their text forms and hands out write tokens. Encoding appends JSON
 * straight into a string through utils::AppendJSONString, in the fixed field order id, status,
 * val, timestamp, with the quality written as text. Decoding walks an nlohmann::json value: a list
 * goes record by record through DecodeRecord, keys match case-insensitively, and the first type or
 * range error stops decoding with its message in err.
 */
#include "model/model.h"

#include <atomic>
#include <cctype>
#include <cmath>

#include <nlohmann/json.hpp>

#include "utils/gojson.h"

namespace model {

WriteToken NewWriteToken() {
  // One counter serves the whole process and all its threads. Relaxed ordering is enough because
  // only distinct values matter. Adding 1 makes the first token 1, keeping 0 free for "nobody
  // waits".
  static std::atomic<WriteToken> next{0};
  return next.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::string_view QualityString(uint8_t q) {
  switch (q) {
    case QUALITY_GOOD: return "Good";
    case QUALITY_BAD: return "Error";
    default: return "Unknown";
  }
}

namespace {
// Indexed by the ObjectType value, so the order must match the enum, from AI = 0 to MSV = 8.
constexpr std::string_view kTypeNames[] = {"AI", "AO", "AV", "BI", "BO", "BV", "MSI", "MSO", "MSV"};

// Only key is lowercased, so want must already be lowercase; "ID" and "Id" both match "id".
bool KeyIs(std::string_view key, std::string_view want) {
  if (key.size() != want.size()) return false;
  for (size_t i = 0; i < key.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(key[i])) != want[i]) return false;
  return true;
}
}  // namespace

// Any value above MSV (8) gives "AV" instead of reading past the table.
std::string_view ObjectTypeString(uint8_t t) { return t <= MSV ? kTypeNames[t] : "AV"; }

// Upper-cases the text and then compares exactly, so "msi" gives MSI, while "AX" and "" fall back
// to AV.
ObjectType ConvertObjectType(std::string_view text) {
  std::string up(text);
  for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (uint8_t i = 0; i <= MSV; ++i)
    if (kTypeNames[i] == up) return static_cast<ObjectType>(i);
  return AV;
}

bool IsWritable(uint8_t t) { return t != AI && t != BI && t != MSI; }

void AppendRecordJSON(std::string& out, const GoRecord& r) {
  out += "{\"id\":";
  utils::AppendJSONString(out, r.Id);
  out += ",\"status\":";
  utils::AppendJSONString(out, QualityString(r.Status));
  out += ",\"val\":";
  utils::AppendJSONString(out, r.Val);
  out += ",\"timestamp\":";
  out += std::to_string(r.Timestamp);
  out += "}";
}

std::string MarshalRecord(const GoRecord& r) {
  std::string out;
  AppendRecordJSON(out, r);
  return out;
}

std::string MarshalRecords(const Records& rs) {
  std::string out;
  // Reserves about 64 bytes per record plus the brackets to limit regrowth.
  out.reserve(rs.size() * 64 + 2);
  out.push_back('[');
  for (size_t i = 0; i < rs.size(); ++i) {
    if (i) out.push_back(',');
    AppendRecordJSON(out, rs[i]);
  }
  out.push_back(']');
  return out;
}

bool DecodeRecord(const nlohmann::json& j, GoRecord& out, std::string* err) {
  auto fail = [&](const std::string& m) {
    if (err) *err = m;
    return false;
  };
  // A JSON null succeeds and leaves out untouched. Null field values are likewise skipped and keep
  // whatever out already held.
  if (j.is_null()) return true;
  if (!j.is_object()) return fail(utils::UnmarshalError(j.type_name(), "record"));
  // Several keys that differ only in case all match, and the one visited last sets the field.
  for (auto it = j.begin(); it != j.end(); ++it) {
    const auto& k = it.key();
    const auto& v = it.value();
    if (KeyIs(k, "id")) {
      if (v.is_null()) continue;
      if (!v.is_string()) return fail(utils::UnmarshalError(v.type_name(), "field id of type string"));
      out.Id = v.get<std::string>();
    } else if (KeyIs(k, "val")) {
      if (v.is_null()) continue;
      if (!v.is_string()) return fail(utils::UnmarshalError(v.type_name(), "field val of type string"));
      out.Val = v.get<std::string>();
    } else if (KeyIs(k, "status")) {
      if (v.is_null()) continue;
      if (!v.is_number()) return fail(utils::UnmarshalError(v.type_name(), "field status of type uint8"));
      if (v.is_number_float()) {
        double d = v.get<double>();
        // A float status is accepted only when it is whole and within 0..255: 192.0 gives 192,
        // while 192.5 or 256.0 fail.
        if (d != std::floor(d) || d < 0 || d > 255) return fail(utils::UnmarshalError("number " + v.dump(), "field status of type uint8"));
        out.Status = static_cast<uint8_t>(d);
      } else if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        if (u > 255) return fail(utils::UnmarshalError("number " + v.dump(), "field status of type uint8"));
        out.Status = static_cast<uint8_t>(u);
      } else {
        auto i = v.get<int64_t>();
        if (i < 0 || i > 255) return fail(utils::UnmarshalError("number " + v.dump(), "field status of type uint8"));
        out.Status = static_cast<uint8_t>(i);
      }
    } else if (KeyIs(k, "timestamp")) {
      if (v.is_null()) continue;
      if (!v.is_number()) return fail(utils::UnmarshalError(v.type_name(), "field timestamp of type int64"));
      if (v.is_number_float()) {
        double d = v.get<double>();
        // The 9.2e18 bound stays below INT64_MAX (about 9.22e18), so the cast to int64 stays in
        // range.
        if (d != std::floor(d) || std::fabs(d) > 9.2e18) return fail(utils::UnmarshalError("number " + v.dump(), "field timestamp of type int64"));
        out.Timestamp = static_cast<int64_t>(d);
      } else if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(INT64_MAX)) return fail(utils::UnmarshalError("number " + v.dump(), "field timestamp of type int64"));
        out.Timestamp = static_cast<int64_t>(u);
      } else {
        out.Timestamp = v.get<int64_t>();
      }
    }
  }
  return true;
}

bool DecodeRecords(const nlohmann::json& j, Records& out, std::string* err) {
  // out is cleared even when decoding then fails. On a bad element it keeps the records decoded
  // before it.
  out.clear();
  if (j.is_null()) return true;
  if (!j.is_array()) {
    if (err) *err = utils::UnmarshalError(j.type_name(), "a list of records");
    return false;
  }
  out.reserve(j.size());
  for (const auto& e : j) {
    GoRecord r;
    if (!DecodeRecord(e, r, err)) return false;
    out.push_back(std::move(r));
  }
  return true;
}

}  // namespace model
