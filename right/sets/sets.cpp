/*
 * Encodes the output side's configuration records as JSON text and decodes configuration documents
 * into generic values. AppendValueJSON walks a value recursively, AppendRowJSON and AppendRowsJSON
 * build on it, and the two Marshal functions assemble whole documents with a fixed key order. The
 * Marshal functions build into a local string and move it into `out` only on success, so a failed
 * encoding leaves `out` untouched. Decoding rejects blank text before parsing and turns integers
 * into reals afterwards. Every error message goes through the optional `err` pointer, which may be
 * null.
 */
#include "right/sets/sets.h"

#include <cmath>

#include "logger/sprintf.h"
#include "utils/gojson.h"
#include "utils/jsonparse/jsonparse.h"

namespace right::sets {
namespace {

// Rewrites integers, signed or unsigned, as doubles in place, recursing through array elements and
// object values. A decoded 4840 becomes 4840.0, which AppendDouble writes back as "4840", so the
// encoded text keeps its integer look.
void ToReals(nlohmann::json& v) {
  if (v.is_number_integer()) {
    v = v.get<double>();
  } else if (v.is_structured()) {
    for (auto& e : v) ToReals(e);
  }
}

// NaN and the infinities have no JSON form, so nothing is appended and the result is false. An
// infinity of the positive sign gives the message "json: unsupported value: +Inf".
bool AppendDouble(std::string& out, double d, std::string* err) {
  if (std::isnan(d) || std::isinf(d)) {
    if (err) *err = std::string("json: unsupported value: ") + (std::isnan(d) ? "NaN" : d > 0 ? "+Inf" : "-Inf");
    return false;
  }
  out += logger::FormatFloatJSON(d);
  return true;
}

// An absent config encodes as null. A present one is encoded in full and fails as its contents do.
bool AppendConfig(std::string& out, const std::optional<nlohmann::json>& c, std::string* err) {
  if (!c) {
    out += "null";
    return true;
  }
  return AppendValueJSON(out, *c, err);
}

}  // namespace

bool AppendValueJSON(std::string& out, const nlohmann::json& v, std::string* err) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    // The parser's discarded marker is written the same as null.
    case nlohmann::json::value_t::discarded:
      out += "null";
      return true;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return true;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return true;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return true;
    case nlohmann::json::value_t::number_float:
      return AppendDouble(out, v.get<double>(), err);
    case nlohmann::json::value_t::string:
      utils::AppendJSONString(out, v.get_ref<const std::string&>());
      return true;
    // Binary values are written as a JSON string of their raw bytes.
    case nlohmann::json::value_t::binary: {
      const auto& b = v.get_binary();
      utils::AppendJSONString(out, std::string(b.begin(), b.end()));
      return true;
    }
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        // On a failing element, the partial text stays in `out`. The Marshal functions drop it
        // because they build in a local string.
        if (!AppendValueJSON(out, e, err)) return false;
      }
      out.push_back(']');
      return true;
    }
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.items()) {  // std::map: sorted keys
        if (!first) out.push_back(',');
        first = false;
        utils::AppendJSONString(out, k);
        out.push_back(':');
        if (!AppendValueJSON(out, e, err)) return false;
      }
      out.push_back('}');
      return true;
    }
  }
  // Reached only for a type value outside the cases above, which is written as null.
  out += "null";
  return true;
}

bool AppendRowJSON(std::string& out, const Row& row, std::string* err) {
  out.push_back('{');
  bool first = true;
  // Row is a std::map, so keys come out sorted: a row given as z, a, m is written a, m, z.
  for (const auto& [k, v] : row) {
    if (!first) out.push_back(',');
    first = false;
    utils::AppendJSONString(out, k);
    out.push_back(':');
    if (!AppendValueJSON(out, v, err)) return false;
  }
  out.push_back('}');
  return true;
}

bool AppendRowsJSON(std::string& out, const RowList& rows, std::string* err) {
  // An empty list writes null rather than [].
  if (rows.empty()) {
    out += "null";
    return true;
  }
  out.push_back('[');
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) out.push_back(',');
    if (!AppendRowJSON(out, rows[i], err)) return false;
  }
  out.push_back(']');
  return true;
}

bool DecodeJSON(const std::string& text, nlohmann::json& out, std::string* err) {
  // Whitespace-only or empty text fails here with a fixed message, before the parser sees it.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
    if (err) *err = "unexpected end of JSON input";
    return false;
  }
  try {
    out = utils::jsonparse::Parse(text);
  } catch (const nlohmann::json::exception& e) {
    if (err) *err = e.what();
    return false;
  }
  ToReals(out);
  return true;
}

bool DecodeJSONObject(const std::string& text, std::optional<nlohmann::json>& out, std::string* err) {
  // Resetting first means every failure, and a null document, leaves `out` without a value.
  out.reset();
  nlohmann::json j;
  if (!DecodeJSON(text, j, err)) return false;
  if (j.is_null()) return true;
  if (!j.is_object()) {
    if (err) {
      // Names the document's kind for the message. Anything that is not an array, string or bool
      // is named "number".
      std::string kind = j.is_array() ? "array" : j.is_string() ? "string" : j.is_boolean() ? "bool" : "number";
      *err = utils::UnmarshalError(kind, "Go value of type map[string]interface {}");
    }
    return false;
  }
  out = std::move(j);
  return true;
}

// Keys go "task" then "config". An empty Task list and an absent Config each write null.
bool MarshalSimpleOutputSet(const SimpleOutputSet& set, std::string& out, std::string* err) {
  std::string s = "{\"task\":";
  if (!AppendRowsJSON(s, set.Task, err)) return false;
  s += ",\"config\":";
  if (!AppendConfig(s, set.Config, err)) return false;
  s.push_back('}');
  out = std::move(s);
  return true;
}

// Keys go "config" then "task", the reverse of the simple set. Each device is written as id, name,
// description and tags, and tags fall back to null when empty.
bool MarshalOPCUASet(const OPCUASet& set, std::string& out, std::string* err) {
  std::string s = "{\"config\":";
  if (!AppendConfig(s, set.Config, err)) return false;
  s += ",\"task\":";
  if (set.Tasks.empty()) {
    s += "null";
  } else {
    s.push_back('[');
    for (size_t i = 0; i < set.Tasks.size(); ++i) {
      const auto& t = set.Tasks[i];
      if (i) s.push_back(',');
      s += "{\"id\":";
      utils::AppendJSONString(s, t.DeviceId);
      s += ",\"name\":";
      utils::AppendJSONString(s, t.DeviceName);
      s += ",\"description\":";
      utils::AppendJSONString(s, t.DeviceDescribe);
      s += ",\"tags\":";
      if (!AppendRowsJSON(s, t.Tags, err)) return false;
      s.push_back('}');
    }
    s.push_back(']');
  }
  s.push_back('}');
  out = std::move(s);
  return true;
}

}  // namespace right::sets
