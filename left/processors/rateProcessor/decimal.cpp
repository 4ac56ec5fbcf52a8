/*
 * Implements exact decimal scaling on GMP integers. ParseDecimal turns text into a mantissa and a
 * power-of-ten exponent, and DecimalFromFloat routes a float through its shortest std::to_chars
 * text into the same parser. ScaleForward and ScaleInverse bring their operands to a common
 * exponent, compute in integers and round to a count of millionths, which FormatMillionths writes
 * out. Powers of ten below 10^64 come from a table built once; larger ones are computed on each
 * call.
 */
#include "left/processors/rateProcessor/decimal.h"

#include <array>
#include <charconv>
#include <cmath>

namespace left::processors::rateProcessor {
namespace {

constexpr int kSmallPowers = 64;

// Holds 10^0 through 10^63, built on first use by a function-local static.
const std::array<mpz_class, kSmallPowers>& SmallPowers() {
  static const std::array<mpz_class, kSmallPowers> table = [] {
    std::array<mpz_class, kSmallPowers> t;
    t[0] = 1;
    for (int i = 1; i < kSmallPowers; ++i) t[i] = t[i - 1] * 10;
    return t;
  }();
  return table;
}

// out = v * 10^k for k >= 0.
void MulPow10(mpz_class& out, const mpz_class& v, int64_t k) {
  if (k == 0) {
    out = v;
  } else if (k < kSmallPowers) {
    mpz_mul(out.get_mpz_t(), v.get_mpz_t(), SmallPowers()[k].get_mpz_t());
  } else {
    mpz_class p;
    mpz_ui_pow_ui(p.get_mpz_t(), 10, static_cast<unsigned long>(k));
    mpz_mul(out.get_mpz_t(), v.get_mpz_t(), p.get_mpz_t());
  }
}

// num / den rounded to an integer, halves away from zero; den > 0.
void RoundDiv(mpz_class& q, const mpz_class& num, const mpz_class& den) {
  mpz_class r;
  // mpz_tdiv_qr truncates toward zero, so r has the sign of num; when 2|r| >= den the quotient
  // steps one away from zero. Example: -5 / 2 gives q = -2, r = -1, twice = 2 >= 2, so q becomes
  // -3.
  mpz_tdiv_qr(q.get_mpz_t(), r.get_mpz_t(), num.get_mpz_t(), den.get_mpz_t());
  if (sgn(r) == 0) return;
  mpz_class twice = abs(r) * 2;
  if (cmp(twice, den) >= 0) {
    if (sgn(num) < 0) {
      --q;
    } else {
      ++q;
    }
  }
}

std::string ConvertError(std::string_view text, std::string_view why) {
  std::string s = "can't convert ";
  s.append(text);
  s.append(" to decimal");
  if (!why.empty()) {
    s.append(": ");
    s.append(why);
  }
  return s;
}

}  // namespace

bool ParseDecimal(std::string_view text, Decimal& out, std::string* err) {
  size_t i = 0, n = text.size();
  bool neg = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) {
    neg = text[i] == '-';
    ++i;
  }
  // Mantissa digits, leading zeros dropped; the fraction length shifts the
  // exponent.
  std::string digits;
  // seen counts every mantissa digit, leading zeros included; the limit is tested only after a
  // digit is kept, so a run of zeros alone parses as 0, but once a nonzero digit arrives the
  // earlier zeros count too.
  size_t seen = 0;
  int64_t frac = 0;
  bool point = false;
  for (; i < n; ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      ++seen;
      if (point) ++frac;
      // A dropped leading zero still counts toward frac, so "0.05" keeps digits "5" with frac 2,
      // i.e. 5 * 10^-2.
      if (digits.empty() && c == '0') continue;
      digits.push_back(c);
      if (seen > kMaxDigits) {
        if (err) *err = ConvertError(text, "too many digits");
        return false;
      }
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  // No mantissa digit at all covers "", ".", "-" and "e5".
  if (seen == 0) {
    if (err) *err = ConvertError(text, "");
    return false;
  }
  int64_t e = 0;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
      eneg = text[i] == '-';
      ++i;
    }
    // An exponent marker with no digits after it, as in "1e" or "1e+", is refused.
    if (i == n) {
      if (err) *err = ConvertError(text, "");
      return false;
    }
    for (; i < n; ++i) {
      char c = text[i];
      if (c < '0' || c > '9') {
        if (err) *err = ConvertError(text, "");
        return false;
      }
      e = e * 10 + (c - '0');
      // Tested on every digit, so e is refused before it can exceed 40969 and never overflows.
      if (e > kMaxExponent) {
        if (err) *err = ConvertError(text, "exponent out of range");
        return false;
      }
    }
    if (eneg) e = -e;
  }
  if (i != n) {
    if (err) *err = ConvertError(text, "");
    return false;
  }
  if (digits.empty()) {
    out.mant = 0;
  } else if (digits.size() <= 18) {
    uint64_t v = 0;
    for (char c : digits) v = v * 10 + static_cast<uint64_t>(c - '0');
    mpz_set_ui(out.mant.get_mpz_t(), v);
  } else {
    mpz_set_str(out.mant.get_mpz_t(), digits.c_str(), 10);
  }
  // "-0" gives mantissa 0, and negating it leaves 0, so no negative zero arises.
  if (neg) mpz_neg(out.mant.get_mpz_t(), out.mant.get_mpz_t());
  out.exp = e - frac;
  return true;
}

bool DecimalFromFloat(float f, Decimal& out) {
  if (!std::isfinite(f)) return false;
  char buf[64];
  // std::to_chars without a format gives the shortest text that reads back as f, in fixed or
  // scientific form, and ParseDecimal accepts both; 0.1f becomes "0.1".
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  return ParseDecimal(std::string_view(buf, static_cast<size_t>(r.ptr - buf)), out, nullptr);
}

std::string FormatMillionths(const mpz_class& n) {
  if (sgn(n) == 0) return "0";
  std::string s = mpz_class(abs(n)).get_str();
  // Padding to at least 7 digits keeps one integer digit: 25 becomes "0000025" and is written
  // "0.000025", while 25000000 has its six trailing zeros trimmed to "25".
  if (s.size() < 7) s.insert(0, 7 - s.size(), '0');
  size_t int_len = s.size() - 6;
  size_t end = s.size();
  while (end > int_len && s[end - 1] == '0') --end;
  std::string out;
  out.reserve(end + 2);
  if (sgn(n) < 0) out.push_back('-');
  out.append(s, 0, int_len);
  if (end > int_len) {
    out.push_back('.');
    out.append(s, int_len, end - int_len);
  }
  return out;
}

std::string ScaleForward(const Decimal& value, const Decimal& rate, const Decimal& deviation) {
  // value*rate = M*A * 10^e1, deviation = B * 10^eb; bring both to the
  // common exponent s (at most -6) and divide out what lies below 10^-6.
  int64_t e1 = value.exp + rate.exp;
  // Capping s at -6 means sum always counts units no larger than a millionth. Example 650 * 0.1 +
  // (-40): e1 = -1, s = -6, sum = 650 * 10^5 - 4 * 10^7 = 25000000, down = 0, giving "25".
  int64_t s = std::min({e1, deviation.exp, int64_t{-6}});
  mpz_class prod = value.mant * rate.mant;
  mpz_class sum, t;
  MulPow10(sum, prod, e1 - s);
  MulPow10(t, deviation.mant, deviation.exp - s);
  sum += t;
  mpz_class q;
  // down is above 0 only when an operand has more than six decimal places; those lower digits are
  // then divided out with rounding.
  int64_t down = -s - 6;
  if (down == 0) {
    q = sum;
  } else {
    mpz_class den;
    MulPow10(den, mpz_class(1), down);
    RoundDiv(q, sum, den);
  }
  return FormatMillionths(q);
}

std::string ScaleInverse(const Decimal& value, const Decimal& rate, const Decimal& deviation) {
  // (value - deviation) = X * 10^s; the millionths of the quotient are
  // X * 10^(s+6-ea) / A.
  int64_t s = std::min(value.exp, deviation.exp);
  mpz_class x, t;
  MulPow10(x, value.mant, value.exp - s);
  MulPow10(t, deviation.mant, deviation.exp - s);
  x -= t;
  int64_t k = s + 6 - rate.exp;
  mpz_class num, den;
  if (k >= 0) {
    MulPow10(num, x, k);
    den = rate.mant;
  } else {
    num = x;
    // k is negative when the rate carries more decimal places than s + 6, so the surplus power of
    // ten goes into the divisor.
    MulPow10(den, rate.mant, -k);
  }
  // RoundDiv needs den > 0, so a negative rate moves its sign onto num; rate -4 turns 1 into
  // -0.25.
  if (sgn(den) < 0) {
    num = -num;
    den = -den;
  }
  mpz_class q;
  RoundDiv(q, num, den);
  return FormatMillionths(q);
}

}  // namespace left::processors::rateProcessor
