/*
 * Turns a Node tree into indented XML text. Document puts the declaration in front of Encode,
 * which recurses through EncodeNode. Every attribute value and every piece of text content passes
 * through EscapeInto, which checks the UTF-8 one code point at a time before it escapes the markup
 * characters.
 */
#include "right/outputs/opcXMLDA/parse/xmlwriter.h"

#include <cstdint>

#include "utils/strings.h"

namespace right::outputs::opcXMLDA::parse {

namespace {

bool XmlChar(uint32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

}  // namespace

// Characters XML cannot carry and bytes that are not UTF-8 become U+FFFD.
void EscapeInto(std::string& out, const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = utils::DecodeUtf8(s, i, cp);
    // A failed decode returns zero, and skipping a single byte then resumes at the next one. A
    // character that decodes but is not allowed in XML skips its whole sequence.
    if (n == 0 || !XmlChar(cp)) {
      out += "\xEF\xBF\xBD";
      i += n ? n : 1;
      continue;
    }
    // A multi-byte sequence cannot contain a markup character, so it is copied unchanged.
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
      // Whitespace is written as character references so that attribute-value normalisation does
      // not turn it into spaces.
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
  // The first element gets no leading line feed, so Encode's output never begins with a blank
  // line.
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
  // Text takes precedence: a node with both text and children writes only its text, and a node
  // with neither closes on the same line.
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
