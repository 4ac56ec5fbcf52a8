#include "right/outputs/opcXMLDA/parse/xmlwriter.h"

#include <cstdint>

namespace right::outputs::opcXMLDA::parse {

namespace {

// The length of the valid UTF-8 sequence at s[i] and its code point; 0 when
// the bytes there are not one.
size_t DecodeUtf8(const std::string& s, size_t i, uint32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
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
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool XmlChar(uint32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

}  // namespace

// Characters XML cannot carry and bytes that are not UTF-8 become U+FFFD.
void EscapeInto(std::string& out, const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = DecodeUtf8(s, i, cp);
    if (n == 0 || !XmlChar(cp)) {
      out += "\xEF\xBF\xBD";
      i += n ? n : 1;
      continue;
    }
    if (n > 1) {
      out.append(s, i, n);
      i += n;
      continue;
    }
    char c = s[i++];
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        out += c;
    }
  }
}

namespace {

void EncodeNode(std::string& out, const Node& n, int depth) {
  if (!out.empty()) out += '\n';
  out.append(2 + 2 * depth, ' ');
  out += '<';
  out += n.name;
  for (const auto& [k, v] : n.attrs) {
    out += ' ';
    out += k;
    out += "=\"";
    EscapeInto(out, v);
    out += '"';
  }
  out += '>';
  if (n.text) {
    EscapeInto(out, *n.text);
  } else if (!n.children.empty()) {
    for (const auto& c : n.children) EncodeNode(out, c, depth + 1);
    out += '\n';
    out.append(2 + 2 * depth, ' ');
  }
  out += "</";
  out += n.name;
  out += '>';
}

}  // namespace

std::string Encode(const Node& root) {
  std::string out;
  EncodeNode(out, root, 0);
  return out;
}

std::string Document(const Node& root) { return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + Encode(root); }

}  // namespace right::outputs::opcXMLDA::parse
