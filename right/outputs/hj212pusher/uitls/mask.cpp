/*
 * Checks HJ 212 value masks and formats values by them. checkMask decides a mask's kind, and
 * splitNumberMask turns an "N" mask into integer digits and decimals. Apply chains both: a text
 * value is cut to the "C" length, and a number is refused when its integer part has more digits
 * than allowed; otherwise it is printed with %g at integer length plus decimals significant
 * digits. ParseDecimal guards every numeric read, so only plain decimal spellings reach strtod.
 */
#include "right/outputs/hj212pusher/uitls/mask.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "logger/logger.h"
#include "utils/strings.h"

namespace right::outputs::hj212pusher::uitls {

const char* const ErrValue = "invalid value";
const char* const ErrMask = "invalid data type mask";
const char* const ErrOutBound = "value is outbound mask";

namespace {
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Beyond this many significant digits %g only spells out the binary value
// further; every double is exact well before it.
constexpr int64_t kMaxPrecision = 800;
}  // namespace

// The grammar is scanned first because strtod alone would also take "inf", "nan", "0x1p3" and
// leading spaces. strtod then supplies the value. An overflow such as "1e400" comes back infinite
// and is refused, while a value that underflows is kept.
bool ParseDecimal(std::string_view s, double& out) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && IsDigit(s[i])) i++, int_digits++;
  if (i < s.size() && s[i] == '.') {
    i++;
    while (i < s.size() && IsDigit(s[i])) i++, frac_digits++;
  }
  // A lone sign or point, as in "-" or ".", has no digits.
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    size_t exp_digits = 0;
    while (i < s.size() && IsDigit(s[i])) i++, exp_digits++;
    // "1e" or "1e+" is refused here, where strtod would have read it as 1.
    if (exp_digits == 0) return false;
  }
  if (i != s.size()) return false;
  // strtod needs a terminated string, and the view need not end in one.
  std::string text(s);
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || std::isinf(v) || std::isnan(v)) return false;
  out = v;
  return true;
}

bool ParseInteger(std::string_view s, int64_t& out) { return utils::ParseInt64(s, out) == utils::IntParse::kOk; }

MaskKind checkMask(std::string_view mask, const char** err) {
  auto fail = [&] {
    if (err) *err = ErrMask;
    return kInvalid;
  };
  if (mask.empty()) return fail();
  std::string_view rest = mask.substr(1);
  if (mask[0] == 'C') {
    int64_t n;
    // A negative length cannot cut a value.
    if (!ParseInteger(rest, n) || n < 0) return fail();
    return kText;
  }
  if (mask[0] == 'N') {
    double m;
    if (!ParseDecimal(rest, m)) return fail();
    return kNumber;
  }
  return fail();
}

// Example: "N3.25" gives m = 3.25 and whole 3, and the fraction prints as "0.25", so 3 digits and
// 25 decimals. "N5." gives fraction 0, printed "0", so 0 decimals.
bool splitNumberMask(std::string_view mask, int64_t& digits, int64_t& decimals) {
  if (mask.empty()) return false;
  double m;
  if (!ParseDecimal(mask.substr(1), m)) return false;
  double whole = std::trunc(m);
  // Integer digits beyond any double's length mean "no limit".
  digits = std::fabs(whole) > 1e18 ? (whole < 0 ? -1000000 : 1000000) : static_cast<int64_t>(whole);
  decimals = 0;
  // Without a point there are no decimals, even for an exponent form such as "N1e308".
  if (mask.find('.') == std::string_view::npos) return true;
  char buf[64];
  // Seven significant digits turn the inexact binary fraction of 5.10 back into "0.1", so "N5.10"
  // gives 1 decimal, the same as "N5.1".
  std::snprintf(buf, sizeof buf, "%.7g", m - whole);
  std::string_view f(buf);
  if (f.size() <= 2) return true;
  // The fraction's digits after "0."; any other form (a sign, an exponent)
  // is no usable count of decimals.
  int64_t d;
  if (f.substr(0, 2) != "0." || !ParseInteger(f.substr(2), d) || d < 0) return false;
  decimals = d;
  return true;
}

std::string Apply(std::string_view mask, std::string_view value, const char** err) {
  const char* e = nullptr;
  MaskKind kind = checkMask(mask, &e);
  if (kind == kInvalid) {
    *err = e;
    return {};
  }
  if (kind == kText) {
    int64_t n = 0;
    ParseInteger(mask.substr(1), n);
    // n cannot be negative here, since checkMask refused negative lengths, so the unsigned
    // comparison is exact. A value no longer than n is returned whole.
    if (static_cast<uint64_t>(n) >= value.size()) return std::string(value);
    PrintPlain("mask [" + std::string(mask) + "] string is less than value[" + std::string(value) + "]");
    // The warning is printed even when the cut leaves an empty text, as with "C0".
    return std::string(value.substr(0, static_cast<size_t>(n)));
  }
  int64_t digits = 0, decimals = 0;
  if (!splitNumberMask(mask, digits, decimals)) {
    *err = ErrMask;
    return {};
  }
  double v;
  if (!ParseDecimal(value, v)) {
    *err = ErrValue;
    return {};
  }
  char whole[400];
  // Counts the integer digits with the sign dropped: "-1234" prints "1234", length 4, which
  // exceeds the 3 of "N3.2". Zero prints "0", so len is at least 1, and 400 bytes hold the 309
  // digits of the largest double.
  std::snprintf(whole, sizeof whole, "%.0f", std::trunc(std::fabs(v)));
  int64_t len = static_cast<int64_t>(std::string_view(whole).size());
  if (len > digits) {
    PrintPlain("value [" + std::string(value) + "] is outbound mask [" + std::string(mask) + "]");
    *err = ErrOutBound;
    return {};
  }
  // Significant digits are integer length plus decimals. Under "N3.2", 12.3456 gives 2+2 = 4 and
  // "12.35"; 999.996 gives 3+2 = 5 and rounds to "1000"; 0.00001234 gives 1+2 = 3 and the exponent
  // form "1.23e-05". %g drops trailing zeros, so "12.3" stays "12.3".
  int64_t p = len + decimals;
  if (p > kMaxPrecision) p = kMaxPrecision;
  if (p < 1) p = 1;
  char out[1200];
  std::snprintf(out, sizeof out, "%.*g", static_cast<int>(p), v);
  return out;
}

// The stamp is local time in the "yyyy/mm/dd hh:mm:ss" form that the tests check character by
// character.
void PrintPlain(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  logger::ConsoleErr(std::string(stamp) + " " + std::string(text));
}

}  // namespace right::outputs::hj212pusher::uitls
