/*
 * Table-driven checks of ParseFloat64 and ParseInt64: each case gives an input, whether it should
 * parse or which result kind it gives, and the value expected, and one loop runs every case with
 * the input printed beside any failure.
 */
#include "utils/strings.h"

#include <gtest/gtest.h>

namespace utils {
namespace {

TEST(ParseFloat64, FollowsGoSyntax) {
  // The cases include edges of the syntax: "1e-400" underflows to 0 and passes, "1.5e400"
  // overflows and fails, "0x1.8" lacks the "p" exponent a hex mantissa needs, and "1.5e+_3" has an
  // underscore where the exponent's first digit must be.
  struct Case {
    const char* in;
    bool ok;
    double want;
  } cases[] = {
      {"12.5", true, 12.5},     {"-0.25", true, -0.25},   {"+1.5", true, 1.5},      {".5", true, 0.5},
      {"1.", true, 1.0},        {"1.5e3", true, 1500},    {"1.5E-1", true, 0.15},   {"1_0.5", true, 10.5},
      {"0x1.8p1", true, 3.0},   {"1e-400", true, 0.0},    {"1.2.3", false, 0},      {"1.5e400", false, 0},
      {" 1.5", false, 0},       {"1.5 ", false, 0},       {".", false, 0},          {"1._5", false, 0},
      {"_1.5", false, 0},       {"0x1.8", false, 0},      {"1.5e", false, 0},       {"abc.d", false, 0},
      {"", false, 0},           {"1.5f", false, 0},       {"--1.5", false, 0},      {"1.5e+_3", false, 0},
  };
  for (const auto& c : cases) {
    double v = -1;
    EXPECT_EQ(ParseFloat64(c.in, v), c.ok) << c.in;
    // The value is compared only for cases that parse; a failing case's output is not checked
    // here.
    if (c.ok) {
      // EXPECT_DOUBLE_EQ allows up to 4 units in the last place, so a result from either
      // from_chars or strtod matches the literal.
      EXPECT_DOUBLE_EQ(v, c.want) << c.in;
    }
  }
}

TEST(ParseInt64, RulesOfEachCallerKind) {
  // Four rule sets cover the caller kinds: default, no sign, cut at the first '.', and both;
  // designated initializers leave the other field at its default.
  const IntRules plain{}, unsigned_{.sign = false}, fraction{.fraction = true},
      unsigned_fraction{.sign = false, .fraction = true};
  // `v` is the expected value, used only when `want` is kOk. "99999999999999999999x" must give
  // kRange because the overflow comes before the 'x', and "-9223372036854775808.7" drops its
  // fraction and reaches INT64_MIN.
  struct Case {
    const char* in;
    IntRules rules;
    IntParse want;
    int64_t v;
  } cases[] = {
      {"42", plain, IntParse::kOk, 42},
      {"-42", plain, IntParse::kOk, -42},
      {"+42", plain, IntParse::kOk, 42},
      {"007", plain, IntParse::kOk, 7},
      {"-0", plain, IntParse::kOk, 0},
      {"9223372036854775807", plain, IntParse::kOk, INT64_MAX},
      {"-9223372036854775808", plain, IntParse::kOk, INT64_MIN},
      {"9223372036854775808", plain, IntParse::kRange, 0},
      {"-9223372036854775809", plain, IntParse::kRange, 0},
      {"00000000000000000000009223372036854775807", plain, IntParse::kOk, INT64_MAX},
      {"99999999999999999999", plain, IntParse::kRange, 0},
      {"99999999999999999999x", plain, IntParse::kRange, 0},  // the overflow comes first
      {"x99999999999999999999", plain, IntParse::kSyntax, 0},
      {"+-5", plain, IntParse::kSyntax, 0},
      {"-+5", plain, IntParse::kSyntax, 0},
      {"--5", plain, IntParse::kSyntax, 0},
      {"", plain, IntParse::kSyntax, 0},
      {"+", plain, IntParse::kSyntax, 0},
      {"-", plain, IntParse::kSyntax, 0},
      {" 5", plain, IntParse::kSyntax, 0},
      {"5 ", plain, IntParse::kSyntax, 0},
      {"5x", plain, IntParse::kSyntax, 0},
      {"1_000", plain, IntParse::kSyntax, 0},
      {"0x10", plain, IntParse::kSyntax, 0},
      {"12.5", plain, IntParse::kSyntax, 0},
      {"1e3", plain, IntParse::kSyntax, 0},
      {"-5", unsigned_, IntParse::kSyntax, 0},
      {"+5", unsigned_, IntParse::kSyntax, 0},
      {"0255", unsigned_, IntParse::kOk, 255},
      {"9223372036854775808", unsigned_, IntParse::kRange, 0},
      {"12.5", fraction, IntParse::kOk, 12},
      {"-12.99", fraction, IntParse::kOk, -12},
      {"12.", fraction, IntParse::kOk, 12},
      {"12.x y", fraction, IntParse::kOk, 12},  // nothing after the '.' is read
      {".5", fraction, IntParse::kSyntax, 0},
      {"-.5", fraction, IntParse::kSyntax, 0},
      {"1x.5", fraction, IntParse::kSyntax, 0},
      {"9223372036854775808.0", fraction, IntParse::kRange, 0},
      {"-9223372036854775808.7", fraction, IntParse::kOk, INT64_MIN},
      {"3.7", unsigned_fraction, IntParse::kOk, 3},
      {"-3.7", unsigned_fraction, IntParse::kSyntax, 0},
  };
  for (const auto& c : cases) {
    // Starting at -1 lets the check below see that a kSyntax or kRange result left `out`
    // untouched.
    int64_t v = -1;
    EXPECT_EQ(ParseInt64(c.in, v, c.rules), c.want) << c.in;
    // For kOk the parsed value must match; for any other result v must still be -1.
    EXPECT_EQ(v, c.want == IntParse::kOk ? c.v : -1) << c.in;
  }
}

}  // namespace
}  // namespace utils
