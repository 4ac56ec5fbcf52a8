/*
 * Formats printf-style text over a vector of Arg values. SprintfArgs scans the format and parses
 * the flags, width and precision of each directive into a Directive; the width comes from the
 * digits or, for '*', from the next argument. Render then picks the text from the argument's
 * variant alternative and the verb, adds a '+' or blank for numbers, and Pad applies the width.
 * Default float text goes through ShortestDigits, which splits std::to_chars's shortest scientific
 * output into digits and an exponent; PlainFromDigits and ExpFromDigits lay those out. The three
 * FormatFloat functions differ only in when they choose exponent form.
 */
#include "logger/sprintf.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace logger {
namespace {

// Shortest round-trip digits of v: digits without dot, decimal exponent of
// the first digit (v = 0.d1d2d3... * 10^(exp+1)).
struct Digits {
  std::string digits;  // at least one digit
  int exp = 0;         // exponent of the first digit
  bool neg = false;
};

// std::to_chars in scientific form without a precision gives the shortest digits that read back to
// the same value, e.g. 1500000 gives "1.5e+06", so digits "15" and exp 6. With float32 the value
// is narrowed first, so 0.1f yields digits "1" rather than the longer expansion of the same value
// as a double.
Digits ShortestDigits(double v, bool float32) {
  char buf[64];
  std::to_chars_result r;
  if (float32) {
    r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  }
  std::string_view s(buf, r.ptr - buf);
  Digits d;
  if (!s.empty() && s[0] == '-') {
    d.neg = true;
    s.remove_prefix(1);
  }
  auto e = s.find('e');
  std::string_view mant = s.substr(0, e);
  for (char c : mant)
    if (c != '.') d.digits.push_back(c);
  // atoi reads the signed exponent text, so "+06" gives 6 and "-05" gives -5.
  d.exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  // trim trailing zeros of the mantissa (keep one digit)
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

std::string SpecialFloat(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

// Places the decimal point by exponent. For digits "15": exp -3 gives "0.0015", exp 6 gives
// "1500000" with zeros filled in, and exp 0 gives "1.5".
std::string PlainFromDigits(const Digits& d) {
  std::string out;
  if (d.neg) out.push_back('-');
  int n = static_cast<int>(d.digits.size());
  if (d.exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.exp - 1), '0');
    out += d.digits;
  } else if (d.exp + 1 >= n) {
    out += d.digits;
    out.append(static_cast<size_t>(d.exp + 1 - n), '0');
  } else {
    out += d.digits.substr(0, d.exp + 1);
    out.push_back('.');
    out += d.digits.substr(d.exp + 1);
  }
  return out;
}

// min_exp_digits left-pads the exponent with zeros: 2 gives the %g style "1.5e+06", 1 gives the
// JSON style "1e-07".
std::string ExpFromDigits(const Digits& d, int min_exp_digits) {
  std::string out;
  if (d.neg) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out += d.digits.substr(1);
  }
  out.push_back('e');
  out.push_back(d.exp < 0 ? '-' : '+');
  std::string e = std::to_string(std::abs(d.exp));
  while (static_cast<int>(e.size()) < min_exp_digits) e.insert(e.begin(), '0');
  out += e;
  return out;
}

// Widths of zero or less, and text already at least as wide, come back unchanged. Left alignment
// is checked before zero fill, so '-' wins over '0'. Zeros go after a leading sign: "-5" at width
// 4 becomes "-005".
std::string Pad(std::string s, int width, bool left, bool zero) {
  if (width <= 0 || static_cast<int>(s.size()) >= width) return s;
  size_t n = static_cast<size_t>(width) - s.size();
  if (left) return s + std::string(n, ' ');
  if (zero) {
    size_t at = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    s.insert(at, n, '0');
    return s;
  }
  return std::string(n, ' ') + s;
}

// A width or precision of -1 means none was given.
struct Directive {
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  int width = -1, prec = -1;
};

std::string Hex(uint64_t v, bool upper) {
  char buf[32];
  std::snprintf(buf, sizeof buf, upper ? "%llX" : "%llx", static_cast<unsigned long long>(v));
  return buf;
}

// Each byte becomes two digits, high nibble first. With space set, a blank separates bytes but
// never comes before the first.
std::string HexBytes(std::string_view b, bool upper, bool space) {
  std::string out;
  static const char* lo = "0123456789abcdef";
  static const char* up = "0123456789ABCDEF";
  const char* t = upper ? up : lo;
  for (size_t i = 0; i < b.size(); ++i) {
    if (space && i) out.push_back(' ');
    unsigned char c = static_cast<unsigned char>(b[i]);
    out.push_back(t[c >> 4]);
    out.push_back(t[c & 15]);
  }
  return out;
}

// The short escapes are tried first. Other control bytes and 0x7f become lowercase \xNN, and bytes
// from 0x80 up are copied as they are.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (const char* e = ShortEscape(c)) {
      out += e;
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

// Tries a 512-byte buffer first. If snprintf reports a longer result, as large magnitudes can
// produce, it formats again into a string of exactly that size. A negative return yields empty
// text.
std::string FixedFloat(double v, int prec) {
  if (!std::isfinite(v)) return SpecialFloat(v);
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, "%.*f", prec, v);
  if (n < 0) return {};
  if (n >= static_cast<int>(sizeof buf)) {
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), "%.*f", prec, v);
    big.resize(static_cast<size_t>(n));
    return big;
  }
  return std::string(buf, static_cast<size_t>(n));
}

std::string Render(char verb, const Directive& sp, const Arg& a) {
  const auto& v = a.value();
  std::string s;
  bool numeric = false;
  if (auto* i = std::get_if<int64_t>(&v)) {
    numeric = true;
    switch (verb) {
      // The magnitude is computed as -(i+1) converted to unsigned, plus 1, so INT64_MIN never gets
      // negated as a signed value; -255 gives "-ff".
      case 'x': s = *i < 0 ? "-" + Hex(static_cast<uint64_t>(-(*i + 1)) + 1, false) : Hex(static_cast<uint64_t>(*i), false); break;
      case 'X': s = *i < 0 ? "-" + Hex(static_cast<uint64_t>(-(*i + 1)) + 1, true) : Hex(static_cast<uint64_t>(*i), true); break;
      // %c clears numeric, so the character gets no sign prefix and no zero fill.
      case 'c': s = std::string(1, static_cast<char>(*i)); numeric = false; break;
      case 'f': case 'F': s = FixedFloat(static_cast<double>(*i), sp.prec < 0 ? 6 : sp.prec); break;
      default: s = std::to_string(*i);
    }
  } else if (auto* u = std::get_if<uint64_t>(&v)) {
    numeric = true;
    switch (verb) {
      case 'x': s = Hex(*u, false); break;
      case 'X': s = Hex(*u, true); break;
      case 'c': s = std::string(1, static_cast<char>(*u)); numeric = false; break;
      case 'f': case 'F': s = FixedFloat(static_cast<double>(*u), sp.prec < 0 ? 6 : sp.prec); break;
      default: s = std::to_string(*u);
    }
  } else if (auto* d = std::get_if<double>(&v)) {
    numeric = true;
    switch (verb) {
      case 'f': case 'F': s = FixedFloat(*d, sp.prec < 0 ? 6 : sp.prec); break;
      case 'e': case 'E': {
        // Infinities and NaN give "+Inf", "-Inf" or "NaN" here rather than the C library's text.
        if (!std::isfinite(*d)) { s = SpecialFloat(*d); break; }
        char buf[512];
        std::snprintf(buf, sizeof buf, verb == 'e' ? "%.*e" : "%.*E", sp.prec < 0 ? 6 : sp.prec, *d);
        s = buf;
        break;
      }
      case 'g': case 'G':
        // An explicit precision uses C's %g. Without one, FormatFloatG gives the shortest
        // round-trip digits, and it honors float32.
        if (sp.prec >= 0) {
          char buf[512];
          std::snprintf(buf, sizeof buf, "%.*g", sp.prec, *d);
          s = buf;
        } else {
          s = FormatFloatG(*d, a.is_float32());
        }
        break;
      default: s = FormatFloatG(*d, a.is_float32());
    }
  } else if (auto* b = std::get_if<bool>(&v)) {
    // Booleans ignore the verb and stay non-numeric, so '0' pads them with blanks.
    s = *b ? "true" : "false";
  } else if (auto* str = std::get_if<std::string>(&v)) {
    switch (verb) {
      case 'x': s = HexBytes(*str, false, sp.space); break;
      case 'X': s = HexBytes(*str, true, sp.space); break;
      case 'q': s = Quote(*str); break;
      default:
        s = *str;
        // A precision cuts the string to that many bytes.
        if (sp.prec >= 0 && static_cast<int>(s.size()) > sp.prec) s.resize(static_cast<size_t>(sp.prec));
    }
  } else if (auto* by = std::get_if<Bytes>(&v)) {
    switch (verb) {
      case 'x': s = HexBytes(by->data, false, sp.space); break;
      case 'X': s = HexBytes(by->data, true, sp.space); break;
      case 's': s = std::string(by->data); break;
      // The default text for bytes is a decimal list, e.g. "[1 2 255]".
      default: {
        s = "[";
        for (size_t i = 0; i < by->data.size(); ++i) {
          if (i) s.push_back(' ');
          s += std::to_string(static_cast<unsigned char>(by->data[i]));
        }
        s += "]";
      }
    }
  } else {
    // std::monostate renders as "<nil>".
    s = "<nil>";
  }
  // '+' takes precedence over ' '. The blank prefix is skipped for x and X, and negative numbers
  // already carry their '-'.
  if (numeric && sp.plus && !s.empty() && s[0] != '-') s.insert(s.begin(), '+');
  else if (numeric && sp.space && verb != 'x' && verb != 'X' && !s.empty() && s[0] != '-') s.insert(s.begin(), ' ');
  return Pad(std::move(s), sp.width, sp.minus, sp.zero && numeric);
}

}  // namespace

// Zero is handled before ShortestDigits, keeping the sign of negative zero as "-0". Exponent form
// starts when the first digit's exponent is below -4 or at least 6, so 0.00001 has exp -5 and
// gives "1e-05".
std::string FormatFloatG(double v, bool float32) {
  if (!std::isfinite(v)) return SpecialFloat(v);
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  Digits d = ShortestDigits(v, float32);
  if (d.exp < -4 || d.exp >= 6) return ExpFromDigits(d, 2);
  return PlainFromDigits(d);
}

std::string FormatFloatPlain(double v, bool float32) {
  if (!std::isfinite(v)) return SpecialFloat(v);
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  return PlainFromDigits(ShortestDigits(v, float32));
}

// Negative zero also gives "0". The switch to exponent form is decided by magnitude, not by
// exponent, and the exponent is not padded, giving "1e+21".
std::string FormatFloatJSON(double v, bool float32) {
  if (!std::isfinite(v)) return SpecialFloat(v);
  if (v == 0) return "0";
  double a = std::fabs(v);
  Digits d = ShortestDigits(v, float32);
  if (a < 1e-6 || a >= 1e21) return ExpFromDigits(d, 1);
  return PlainFromDigits(d);
}

std::string SprintfArgs(std::string_view f, const std::vector<Arg>& args) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  size_t argi = 0;
  size_t i = 0;
  // Runs of literal text up to the next '%' are appended in one piece.
  while (i < f.size()) {
    char c = f[i];
    if (c != '%') {
      size_t j = f.find('%', i);
      if (j == std::string_view::npos) j = f.size();
      out.append(f.substr(i, j - i));
      i = j;
      continue;
    }
    ++i;
    // A '%' at the very end renders "%!(NOVERB)" and ends the scan.
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Directive sp;
    for (; i < f.size(); ++i) {
      char fl = f[i];
      if (fl == '-') sp.minus = true;
      else if (fl == '+') sp.plus = true;
      else if (fl == ' ') sp.space = true;
      else if (fl == '0') sp.zero = !sp.minus;
      else if (fl == '#') sp.sharp = true;
      else break;
    }
    if (i < f.size() && f[i] == '*') {
      ++i;
      if (argi < args.size()) {
        // '*' consumes an argument whatever its type. Only an int64 sets the width, and a negative
        // width leaves the text unpadded.
        if (auto* n = std::get_if<int64_t>(&args[argi].value())) sp.width = static_cast<int>(*n);
        ++argi;
      }
    } else {
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (f[i] - '0');
        ++i;
      }
    }
    if (i < f.size() && f[i] == '.') {
      ++i;
      // A lone '.' means precision 0, so "%.f" prints no decimals.
      sp.prec = 0;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        sp.prec = sp.prec * 10 + (f[i] - '0');
        ++i;
      }
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[i++];
    // "%%" consumes no argument, even when flags or a width were parsed before it.
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    // A verb with no argument left renders e.g. "%!d(MISSING)", and the scan goes on. Arguments
    // left over at the end are never shown.
    if (argi >= args.size()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    out += Render(verb, sp, args[argi++]);
  }
  return out;
}

// Returns string literals with static lifetime, so callers may keep the pointer.
const char* ShortEscape(unsigned char c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: return nullptr;
  }
}

}  // namespace logger
