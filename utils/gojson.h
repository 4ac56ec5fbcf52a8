// A small JSON writer for texts whose bytes are fixed: keys in the order
// written, strings escaped as the gateway's peers expect ("<", ">" and "&" as
// \u003c \u003e \u0026, U+2028/U+2029 escaped, invalid UTF-8 as \ufffd),
// numbers in their shortest form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace utils {

void AppendJSONString(std::string& out, std::string_view s, bool escape_html = true);
std::string JSONString(std::string_view s, bool escape_html = true);

// The kind of a parsed JSON value (nlohmann::json or ordered_json) as Go's
// decoding errors name it: "null", "object", "array", "string", "bool",
// "number", or "value" for anything else.
template <class Json>
const char* JSONKind(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  return "value";
}

// JSONKind with a number's own text after it ("number 1.5"), as a
// "cannot unmarshal" error shows the value it refused.
template <class Json>
std::string JSONKindShown(const Json& v) {
  std::string shown = JSONKind(v);
  if (v.is_number()) shown += " " + v.dump();
  return shown;
}

// Go's decoding error: "json: cannot unmarshal <what> into <target>", e.g.
// UnmarshalError("number 1.5", "Go struct field a of type int").
std::string UnmarshalError(std::string_view what, std::string_view target);

class JSONWriter {
 public:
  explicit JSONWriter(bool escape_html = true) : html_(escape_html) {}
  JSONWriter& BeginObject();
  JSONWriter& EndObject();
  JSONWriter& BeginArray();
  JSONWriter& EndArray();
  JSONWriter& Key(std::string_view k);
  JSONWriter& String(std::string_view v);
  JSONWriter& Int(int64_t v);
  JSONWriter& Uint(uint64_t v);
  JSONWriter& Double(double v);
  JSONWriter& Bool(bool v);
  JSONWriter& Null();
  // Already-encoded JSON.
  JSONWriter& Raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Sep();
  std::string out_;
  bool html_;
  bool need_comma_ = false;
};

}  // namespace utils
