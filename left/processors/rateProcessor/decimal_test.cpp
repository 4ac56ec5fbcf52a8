/*
 * Tests the decimal helpers through the text they return. D and F parse a text or convert a float
 * under EXPECT checks, so a bad fixture fails the test. The cases cover how texts are read and
 * rounded under an identity scale, which inputs are refused, how floats enter as their shortest
 * decimal, and a table of forward and inverse results.
 */
#include "left/processors/rateProcessor/decimal.h"

#include <gtest/gtest.h>

namespace left::processors::rateProcessor {
namespace {

Decimal D(std::string_view s) {
  Decimal d;
  std::string err;
  EXPECT_TRUE(ParseDecimal(s, d, &err)) << s << ": " << err;
  return d;
}

Decimal F(float f) {
  Decimal d;
  EXPECT_TRUE(DecimalFromFloat(f, d)) << f;
  return d;
}

TEST(DecimalTest, ParseAndFormatThroughIdentityScale) {
  // value * 1 + 0 shows how a text is read and written back.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2.50", "2.5"},
      {"3.000000", "3"},
      {"-0", "0"},
      {"+7", "7"},
      {"1e3", "1000"},
      {"1E+3", "1000"},
      {"2.5e-2", "0.025"},
      {"-1.5e-7", "0"},
      {"0.0000004", "0"},
      {"0.0000005", "0.000001"},
      {"-0.0000005", "-0.000001"},
      {"0.00000049999", "0"},
      {"5.", "5"},
      {".5", "0.5"},
      {"007.10", "7.1"},
      {"123456789012345678901234567890.1234565", "123456789012345678901234567890.123457"},
      {"-2.0000025", "-2.000003"},
      {"2.0000015", "2.000002"},
      {"1e-4096", "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScaleForward(D(c.in), D("1"), D("0")), c.out) << c.in;
  }
}

TEST(DecimalTest, RefusesNonNumbersAndHugeExponents) {
  const char* bad[] = {"",    "abc",   "1,000", "1 ",  " 1",  "1e",          "e5",           ".",     "-", "+",
                       "1e+", "1.2.3", "0x10",  "inf", "NaN", "1e999999999", "1e-999999999", "1e4097"};
  for (const char* s : bad) {
    Decimal d;
    std::string err;
    EXPECT_FALSE(ParseDecimal(s, d, &err)) << s;
    EXPECT_NE(err.find("can't convert"), std::string::npos) << s;
  }
  Decimal d;
  std::string err;
  // 5000 nonzero digits exceed kMaxDigits, while an exponent of exactly 4096 is still accepted.
  EXPECT_FALSE(ParseDecimal(std::string(5000, '1'), d, &err));
  EXPECT_TRUE(ParseDecimal("1e4096", d, &err));
}

TEST(DecimalTest, FloatsEnterAsTheirShortestDecimal) {
  // 650 * 0.1f - 40 would be 25.000001 with the float's binary value.
  EXPECT_EQ(ScaleForward(D("650"), F(0.1f), F(-40.0f)), "25");
  EXPECT_EQ(ScaleInverse(D("25"), F(0.1f), F(-40.0f)), "650");
  EXPECT_EQ(ScaleForward(D("3"), F(0.3f), F(0.0f)), "0.9");
  // 1e-7 is a tenth of a millionth and rounds to "0".
  EXPECT_EQ(ScaleForward(D("1"), F(1e-7f), F(0.0f)), "0");
  // The largest float enters as 34028235 times 10^31 and is written out in full, without an
  // exponent.
  EXPECT_EQ(ScaleForward(D("1"), F(3.4028235e38f), F(0.0f)), "340282350000000000000000000000000000000");
  Decimal d;
  EXPECT_FALSE(DecimalFromFloat(std::numeric_limits<float>::infinity(), d));
  EXPECT_FALSE(DecimalFromFloat(std::numeric_limits<float>::quiet_NaN(), d));
}

TEST(DecimalTest, ScalingTable) {
  struct Case {
    const char* value;
    float rate, dev;
    const char* forward;
    const char* inverse;
  } cases[] = {
      {"2", 1.5f, 0, "3", "1.333333"},
      {"1.3333333", 1.5f, 0, "2", "0.888889"},
      {"1", 3, 0, "3", "0.333333"},
      {"2", 3, 0, "6", "0.666667"},
      {"-2", 3, 0, "-6", "-0.666667"},
      {"1e3", 2, 0, "2000", "500"},
      {"0.0000005", 1, 0, "0.000001", "0.000001"},     // tie rounds up
      {"-0.0000005", 1, 0, "-0.000001", "-0.000001"},  // tie rounds down
      {"1", -4, 0, "-4", "-0.25"},
      {"10", 0.5f, 2.5f, "7.5", "15"},
      {"40", 0.1f, -40, "-36", "800"},
      {"-0.00000001", 1, 0, "0", "0"},  // rounds to zero: no "-0"
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScaleForward(D(c.value), F(c.rate), F(c.dev)), c.forward) << c.value << " r" << c.rate;
    EXPECT_EQ(ScaleInverse(D(c.value), F(c.rate), F(c.dev)), c.inverse) << c.value << " r" << c.rate;
  }
}

}  // namespace
}  // namespace left::processors::rateProcessor
