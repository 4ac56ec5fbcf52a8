/*
 * Produces JSON text byte by byte. AppendJSONString escapes one string value, JSONString does the
 * same into a fresh buffer, and JSONWriter chains calls into one document. The writer keeps a
 * single need_comma_ flag: each key or value first calls Sep, which writes a comma only when
 * something precedes it at the same level. Begin* and Key clear the flag so the next item gets no
 * comma, and End* sets it for the next sibling. Nesting and the order of keys and values are left
 * to the caller.
 */
#include "utils/gojson.h"

#include "logger/sprintf.h"
#include "utils/strings.h"

namespace utils {

std::string UnmarshalError(std::string_view what, std::string_view target) {
  std::string out = "json: cannot unmarshal ";
  out.append(what).append(" into ").append(target);
  return out;
}

namespace {

const char kHex[] = "0123456789abcdef";

}  // namespace

void AppendJSONString(std::string& out, std::string_view s, bool html) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Printable ASCII other than the quote and backslash is copied unchanged. With html set,
      // "<", ">" and "&" are escaped as well.
      if (c >= 0x20 && c != '"' && c != '\\' && (!html || (c != '<' && c != '>' && c != '&'))) {
        out.push_back(static_cast<char>(c));
      } else if (const char* e = logger::ShortEscape(c)) {
        out += e;
      } else {
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = DecodeUtf8(s, i, cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are escaped even though JSON allows them raw. Every other decoded sequence
    // is copied as its original bytes.
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

std::string JSONString(std::string_view s, bool html) {
  std::string out;
  AppendJSONString(out, s, html);
  return out;
}

void JSONWriter::Sep() {
  if (need_comma_) out_.push_back(',');
  need_comma_ = true;
}
JSONWriter& JSONWriter::BeginObject() {
  Sep();
  out_.push_back('{');
  // No comma is due right after an opening brace. The matching End call sets the flag so a
  // following sibling is separated.
  need_comma_ = false;
  return *this;
}
JSONWriter& JSONWriter::EndObject() {
  out_.push_back('}');
  need_comma_ = true;
  return *this;
}
JSONWriter& JSONWriter::BeginArray() {
  Sep();
  out_.push_back('[');
  need_comma_ = false;
  return *this;
}
JSONWriter& JSONWriter::EndArray() {
  out_.push_back(']');
  need_comma_ = true;
  return *this;
}
JSONWriter& JSONWriter::Key(std::string_view k) {
  Sep();
  AppendJSONString(out_, k, html_);
  out_.push_back(':');
  // Clearing the flag after the colon stops the value's Sep from putting a comma between the key
  // and its value.
  need_comma_ = false;
  return *this;
}
JSONWriter& JSONWriter::String(std::string_view v) {
  Sep();
  AppendJSONString(out_, v, html_);
  return *this;
}
JSONWriter& JSONWriter::Int(int64_t v) {
  Sep();
  out_ += std::to_string(v);
  return *this;
}
JSONWriter& JSONWriter::Uint(uint64_t v) {
  Sep();
  out_ += std::to_string(v);
  return *this;
}
JSONWriter& JSONWriter::Double(double v) {
  Sep();
  out_ += logger::FormatFloatJSON(v);
  return *this;
}
JSONWriter& JSONWriter::Bool(bool v) {
  Sep();
  out_ += v ? "true" : "false";
  return *this;
}
JSONWriter& JSONWriter::Null() {
  Sep();
  out_ += "null";
  return *this;
}
JSONWriter& JSONWriter::Raw(std::string_view json) {
  Sep();
  // The text is appended without checks, so it must already be one complete JSON value.
  out_.append(json);
  return *this;
}

}  // namespace utils
