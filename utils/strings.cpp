/*
 * Parses and checks text to the ASCII rules the header sets out: case-blind comparison, Go-style
 * float and int64 syntax, one UTF-8 sequence and URL percent escapes. ParseFloat64 first checks
 * the whole shape of its text itself, then hands the underscore-free text to std::from_chars and,
 * for hex mantissas or out-of-range values, to std::strtod. The functions share no state; IsDigit,
 * IsHexDigit and UnderscoreOK in the unnamed namespace serve only the parsers in this file.
 */
#include "utils/strings.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace utils {

// Unequal lengths fail at once; each byte goes to std::tolower as unsigned char, since a negative
// char other than EOF is undefined input for it.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Only 'A'..'Z' shift, so bytes from 0x80 up stay as they are and UTF-8 text passes through whole.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lower(std::string s) {
  for (char& c : s) c = Lower(c);
  return s;
}

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) {
  // Folding first lets 'A'..'F' count as well as 'a'..'f'.
  char l = Lower(c);
  return IsDigit(c) || (l >= 'a' && l <= 'f');
}

// Underscores only between digits, or between a base prefix and a digit.
bool UnderscoreOK(std::string_view s) {
  // `saw` is the class of the last character: '^' at the start, '0' after a digit or base prefix,
  // '_' after an underscore, '!' after anything else. An underscore needs '0' before it and must
  // not be followed by a non-digit, so "1_0.5" passes while "1._5" fails at the '_' after '.' and
  // "_1.5" at its first character.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  bool hex = false;
  // A "0b", "0o" or "0x" prefix counts as a digit, so an underscore may follow it directly; only
  // "0x" makes a-f digits.
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (IsDigit(c) || (hex && IsHexDigit(c))) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore fails: "1_" ends with saw '_'.
  return saw != '_';
}

}  // namespace

bool ParseFloat64(std::string_view s, double& out) {
  if (s.empty()) return false;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  std::string_view rest = s.substr(i);
  // Infinity takes either sign in any letter case; NaN only without a sign, so "-nan" falls to the
  // digit scan and fails there.
  if (EqualFold(rest, "inf") || EqualFold(rest, "infinity")) {
    out = neg ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  if (i == 0 && EqualFold(rest, "nan")) {
    out = std::nan("");
    return true;
  }
  bool hex = false;
  // The prefix counts only when a character follows it; "0x" alone is scanned as decimal and fails
  // at the 'x'.
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool underscores = false, sawdot = false, sawdigits = false;
  // The mantissa scan accepts underscores anywhere and one '.', so ".5" and "1." pass; where the
  // underscores sit is checked later by UnderscoreOK.
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (sawdot) return false;
      sawdot = true;
    } else if (IsDigit(c) || (hex && IsHexDigit(c))) {
      sawdigits = true;
    } else {
      break;
    }
  }
  if (!sawdigits) return false;
  const char exp_char = hex ? 'p' : 'e';
  if (i < s.size() && Lower(s[i]) == exp_char) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // The exponent needs a digit straight after its optional sign, so "1.5e" and "1.5e+_3" fail
    // here.
    if (i >= s.size() || !IsDigit(s[i])) return false;
    for (; i < s.size() && (IsDigit(s[i]) || s[i] == '_'); ++i) {
      if (s[i] == '_') underscores = true;
    }
  } else if (hex) {
    return false;  // a hex mantissa needs an exponent
  }
  if (i != s.size()) return false;
  if (underscores && !UnderscoreOK(s)) return false;

  // Underscores are stripped only after UnderscoreOK accepted them: "1_0.5" becomes "10.5".
  std::string clean;
  std::string_view text = s;
  if (underscores) {
    clean.reserve(s.size());
    for (char c : s) {
      if (c != '_') clean.push_back(c);
    }
    text = clean;
  }
  if (!hex) {
    std::string_view digits = text;
    // std::from_chars takes no leading '+', so it is dropped; a '-' stays for from_chars to read.
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    double v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, std::chars_format::general);
    if (ec == std::errc() && p == digits.data() + digits.size()) {
      out = v;
      return true;
    }
    // Only an out-of-range result goes on to strtod; any other failure rejects the text.
    if (ec != std::errc::result_out_of_range) return false;
  }
  // Hex mantissas, and values at the edge of the range: overflow is an
  // error, underflow gives the nearest value (zero or subnormal).
  std::string z(text);
  errno = 0;
  char* end = nullptr;
  // std::strtod reads the hex form itself: "0x1.8p1" is 1.5 times 2, so 3.
  double v = std::strtod(z.c_str(), &end);
  if (end != z.c_str() + z.size()) return false;
  if (std::isinf(v)) return false;
  out = v;
  return true;
}

IntParse ParseInt64(std::string_view s, int64_t& out, IntRules rules) {
  // The cut comes before the sign is read, so ".5" and "-.5" leave nothing to parse and give
  // kSyntax.
  if (rules.fraction) s = s.substr(0, s.find('.'));
  bool neg = false;
  if (rules.sign && !s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return IntParse::kSyntax;
  // The magnitude of INT64_MIN is one more than INT64_MAX: work unsigned.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  for (char c : s) {
    if (!IsDigit(c)) return IntParse::kSyntax;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // v > (limit - d) / 10 means v * 10 + d > limit without overflowing. For "9223372036854775808"
    // the last step has v = 922337203685477580 and d = 8, and (limit - 8) / 10 =
    // 922337203685477579, so kRange. Digits are checked left to right, so an overflow met before a
    // bad character reports kRange.
    if (v > (limit - d) / 10) return IntParse::kRange;
    v = v * 10 + d;
  }
  // With neg and v = 2^63, 0 - v wraps to 2^63 in uint64, which converts to INT64_MIN.
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return IntParse::kOk;
}

size_t DecodeUtf8(std::string_view s, size_t i, uint32_t& cp) {
  // s[i] is read unchecked, so i must be below s.size(). A continuation byte 0x80-0xBF or a byte
  // from 0xF8 up as lead falls to the last branch and gives 0.
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    // The lead byte's payload bits start cp and each continuation byte adds six: for C3 A9, cp =
    // (0x03 << 6) | 0x29 = 0xE9 with n = 2.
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
  // A value that fits a shorter form is overlong: C0 80 gives cp 0 with n = 2 and fails.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

bool PercentDecode(std::string_view s, std::string& out) {
  auto hex = [](char c) {
    // (c | 0x20) turns 'A'..'F' into 'a'..'f'; only bytes isxdigit accepted reach it, so "%4a"
    // gives 4 * 16 + 10 = 74.
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
  };
  // On false, `out` keeps the bytes decoded before the bad '%'.
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must exist, so "%4" at the end fails; no other character is changed, '+'
    // included.
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
      return false;
    out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
    // The loop's ++i then moves past the second digit.
    i += 2;
  }
  return true;
}

}  // namespace utils
