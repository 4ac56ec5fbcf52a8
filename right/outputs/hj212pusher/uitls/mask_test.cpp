/*
 * Table tests of the mask helpers. They check the kinds checkMask gives to well-formed and
 * malformed masks, the digits and decimals splitNumberMask reads, and the text and error Apply
 * returns for each value. They also check the length reached by the largest mask and value, and
 * the two warning lines with their time stamp.
 */
#include "right/outputs/hj212pusher/uitls/mask.h"

#include <gtest/gtest.h>

namespace right::outputs::hj212pusher::uitls {
namespace {

TEST(Mask, Kinds) {
  struct Case {
    const char* mask;
    MaskKind kind;
  } cases[] = {
      {"N3.2", kNumber},   {"N5", kNumber},      {"N14.6", kNumber}, {"C20", kText},     {"C0", kText},
      {"", kInvalid},      {"X3", kInvalid},     {"n3", kInvalid},   {"C", kInvalid},    {"C-1", kInvalid},
      {"C2.5", kInvalid},  {"N", kInvalid},      {"Nabc", kInvalid}, {"Ninf", kInvalid}, {"NNaN", kInvalid},
      {"N0x10", kInvalid}, {"N1e999", kInvalid},
  };
  for (const auto& c : cases) {
    const char* err = nullptr;
    EXPECT_EQ(checkMask(c.mask, &err), c.kind) << c.mask;
    // err is set exactly when the mask is invalid; a valid mask leaves it null.
    EXPECT_EQ(err != nullptr, c.kind == kInvalid) << c.mask;
  }
}

// Decimals are the fraction's digits as printed with seven significant digits. So "N3.25" counts
// 25, and "N5.10" counts 1 because 5.10 and 5.1 are the same double.
TEST(Mask, SplitNumberMask) {
  struct Case {
    const char* mask;
    int64_t digits, decimals;
  } cases[] = {
      {"N3.2", 3, 2}, {"N14.6", 14, 6}, {"N3.25", 3, 25}, {"N5", 5, 0}, {"N5.10", 5, 1}, {"N5.", 5, 0},
  };
  for (const auto& c : cases) {
    int64_t d = -1, f = -1;
    ASSERT_TRUE(splitNumberMask(c.mask, d, f)) << c.mask;
    EXPECT_EQ(d, c.digits) << c.mask;
    EXPECT_EQ(f, c.decimals) << c.mask;
  }
  int64_t d, f;
  // -3.2 splits into whole -3 and fraction -0.2, which prints "-0.2" and does not start with "0.".
  EXPECT_FALSE(splitNumberMask("N-3.2", d, f));  // a negative fraction gives no decimals
}

// The number cases cover rounding to integer length plus decimals, %g's exponent form for small
// values, and signs and exponents in the input. Refused spellings get ErrValue. Text masks cut or
// keep the value, and "C0" cuts to empty without an error.
TEST(Mask, Apply) {
  struct Case {
    const char* mask;
    const char* value;
    const char* want;
    const char* err;
  } cases[] = {
      {"N3.2", "12.3456", "12.35", nullptr},
      {"N3.2", "12.3", "12.3", nullptr},
      {"N3.2", "0.5", "0.5", nullptr},
      {"N3.2", "999.996", "1000", nullptr},
      {"N3.2", "0.00001234", "1.23e-05", nullptr},
      {"N3.2", "-12.3456", "-12.35", nullptr},
      {"N3.2", "+12.3456", "12.35", nullptr},
      {"N3.2", "1.2e1", "12", nullptr},
      {"N3.2", "1234", "", ErrOutBound},
      {"N3.2", "-1234", "", ErrOutBound},
      {"N5.10", "12.3456", "12.3", nullptr},
      {"N5", "12.7", "13", nullptr},
      {"N3.2", "abc", "", ErrValue},
      {"N3.2", "", "", ErrValue},
      {"N3.2", "inf", "", ErrValue},
      {"N3.2", "NaN", "", ErrValue},
      {"N3.2", "0x1p3", "", ErrValue},
      {"N3.2", "1e400", "", ErrValue},
      {"N3.2", "1_0", "", ErrValue},
      {"C4", "abcdef", "abcd", nullptr},
      {"C4", "abc", "abc", nullptr},
      {"C0", "abc", "", nullptr},
      {"C-1", "abc", "", ErrMask},
      {"X4", "abc", "", ErrMask},
  };
  // err starts null for each case because Apply writes it only on failure.
  for (const auto& c : cases) {
    const char* err = nullptr;
    EXPECT_EQ(Apply(c.mask, c.value, &err), c.want) << c.mask << " " << c.value;
    EXPECT_EQ(err == nullptr ? std::string() : std::string(err), c.err == nullptr ? std::string() : std::string(c.err))
        << c.mask << " " << c.value;
  }
}

// "N1e308" has no point, so decimals are 0. Its integer part exceeds 1e18, so digits become
// 1000000. 1e308 then has 309 integer digits and precision 309, under the cap of 800.
TEST(Mask, HugeMaskAndValueStayBounded) {
  const char* err = nullptr;
  std::string v = Apply("N1e308", "1e308", &err);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(v.size(), 309u);  // the g conversion spells out all 309 digits
  EXPECT_EQ(v.substr(0, 4), "1000");
}

// Both warnings go to standard error. Offsets 4, 7 and 13 are the two slashes of the date and the
// first colon of the time.
TEST(Mask, PlainWarnings) {
  testing::internal::CaptureStderr();
  const char* err = nullptr;
  Apply("C4", "abcdef", &err);
  Apply("N3.2", "1234", &err);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find(" mask [C4] string is less than value[abcdef]\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" value [1234] is outbound mask [N3.2]\n"), std::string::npos) << out;
  // "yyyy/mm/dd hh:mm:ss " in front of each line
  ASSERT_GE(out.size(), 20u);
  EXPECT_EQ(out[4], '/');
  EXPECT_EQ(out[7], '/');
  EXPECT_EQ(out[13], ':');
}

}  // namespace
}  // namespace right::outputs::hj212pusher::uitls
