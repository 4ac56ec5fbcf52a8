#include "utils/gojson.h"

#include "logger/sprintf.h"

namespace utils {

std::string UnmarshalError(std::string_view what, std::string_view target) {
  std::string out = "json: cannot unmarshal ";
  out.append(what).append(" into ").append(target);
  return out;
}

namespace {

const char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when invalid.
size_t Utf8Len(std::string_view s, size_t i, uint32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s, bool html) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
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
    size_t n = Utf8Len(s, i, cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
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
  out_.append(json);
  return *this;
}

}  // namespace utils
