/*
 * Converts between UTF-8 and ISO-8859-1 one code point at a time and uses those conversions to
 * pack and unpack the fixed-width text fields. NextCodePoint decodes and AppendUtf8 encodes a
 * single character. Latin1FromUtf8 and Utf8FromLatin1 loop over them, and PackString and
 * UnpackString call those two.
 */
#include "left/inputs/knxip/util/util.h"

#include <cstdio>

namespace left::inputs::knxip::util {

void ThrowShortBuffer(size_t have, size_t need) {
  throw std::length_error("pack: buffer of " + std::to_string(have) + " bytes, field needs " + std::to_string(need));
}

// An empty view gives length 0, so a caller that loops on the returned length must stop on empty
// input itself. Lead bytes 0x80–0xC1 and 0xF5–0xFF can never start a valid sequence and are
// rejected at once.
CodePoint NextCodePoint(std::string_view text) {
  if (text.empty()) return {InvalidCodePoint, 0};
  auto b = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  uint8_t c = b(0);
  if (c < 0x80) return {c, 1};
  size_t len;
  uint32_t cp;
  uint32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return {InvalidCodePoint, 1};
  }
  // A truncated or malformed sequence reports length 1, so a caller can skip just the lead byte
  // and resume.
  if (text.size() < len) return {InvalidCodePoint, 1};
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {InvalidCodePoint, 1};
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // `min` rejects overlong forms: E0 80 80 decodes to 0, which is below 0x800. Surrogates and
  // values past U+10FFFF are rejected too. For C3 A9: (0x03 << 6) | 0x29 = 0xE9, length 2.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {InvalidCodePoint, 1};
  return {cp, len};
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// `latin1` is cleared first. On failure it keeps the characters converted before the bad one, and
// the message names the first byte of the remaining text.
bool Latin1FromUtf8(std::string_view utf8, std::string& latin1, std::string* err) {
  latin1.clear();
  while (!utf8.empty()) {
    CodePoint c = NextCodePoint(utf8);
    if (c.value == InvalidCodePoint) {
      if (err) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "byte 0x%02x is not valid UTF-8", static_cast<uint8_t>(utf8[0]));
        *err = buf;
      }
      return false;
    }
    if (c.value > 0xFF) {
      if (err) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "character U+%04X is not in ISO-8859-1", c.value);
        *err = buf;
      }
      return false;
    }
    latin1.push_back(static_cast<char>(c.value));
    utf8.remove_prefix(c.length);
  }
  return true;
}

// Every byte is its own code point, so bytes of 0x80 and up grow to two bytes: 0xE9 becomes C3 A9.
std::string Utf8FromLatin1(std::string_view latin1) {
  std::string out;
  out.reserve(latin1.size());
  for (char ch : latin1) AppendUtf8(out, static_cast<uint8_t>(ch));
  return out;
}

// The encoding is checked before RequireRoom, so an unencodable text returns an error without
// throwing, even into a short buffer. With max_len 4, "abcdef" packs as "abc\0" and "ab" packs as
// "ab\0\0".
StringResult PackString(std::span<uint8_t> buffer, size_t max_len, std::string_view text) {
  if (max_len == 0) throw std::invalid_argument("pack: fixed-width text of width 0");
  std::string encoded;
  std::string why;
  if (!Latin1FromUtf8(text, encoded, &why)) return {0, Error("unable to encode string: " + why)};
  RequireRoom(buffer, max_len);
  size_t copy = encoded.size() < max_len ? encoded.size() : max_len - 1;
  for (size_t i = 0; i < copy; ++i) buffer[i] = static_cast<uint8_t>(encoded[i]);
  for (size_t i = copy; i < max_len; ++i) buffer[i] = 0;
  return {max_len, {}};
}

// Only trailing zeros are trimmed, and zeros inside the text are kept. Exactly max_len bytes are
// consumed; shorter data fails with 0 consumed.
Result UnpackString(std::span<const uint8_t> data, size_t max_len, std::string& target) {
  if (data.size() < max_len) return {0, ErrUnexpectedEOF};
  size_t end = max_len;
  while (end > 0 && data[end - 1] == 0) --end;
  target = Utf8FromLatin1(std::string_view(reinterpret_cast<const char*>(data.data()), end));
  return {max_len, {}};
}

}  // namespace left::inputs::knxip::util
