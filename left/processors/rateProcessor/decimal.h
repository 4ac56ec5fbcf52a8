// Exact decimal arithmetic of the scaler. A value is an integer mantissa
// times a power of ten, so a decimal text is held exactly; results are
// rounded to 6 places, halves away from zero, and written as plain text.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace left::processors::rateProcessor {

// Outside values may carry at most this many mantissa digits and an exponent
// of at most this magnitude; larger ones are refused like non-numbers, since
// "1e999999999" would otherwise ask for a billion-digit power of ten.
constexpr int64_t kMaxExponent = 4096;
constexpr size_t kMaxDigits = 4096;

struct Decimal {
  mpz_class mant;   // the digits, with the sign
  int64_t exp = 0;  // the value is mant * 10^exp
};

// Parses "[+-]digits[.digits][(e|E)[+-]digits]" (at least one mantissa
// digit; "5." and ".5" are accepted). False with `err` set otherwise.
bool ParseDecimal(std::string_view text, Decimal& out, std::string* err);

// The shortest decimal that reads back as the same 32-bit float, taken as
// the exact value (0.1f is used as 0.1). False for infinities and NaN.
bool DecimalFromFloat(float f, Decimal& out);

// value * rate + deviation, rounded to 6 places, as plain text.
std::string ScaleForward(const Decimal& value, const Decimal& rate, const Decimal& deviation);

// (value - deviation) / rate, rounded to 6 places, as plain text. The caller
// makes sure that rate is not zero.
std::string ScaleInverse(const Decimal& value, const Decimal& rate, const Decimal& deviation);

// A number of millionths written as plain decimal text: "-", no exponent,
// no trailing zeros, no point when nothing follows it; zero is "0".
std::string FormatMillionths(const mpz_class& n);

}  // namespace left::processors::rateProcessor
