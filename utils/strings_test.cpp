#include "utils/strings.h"

#include <gtest/gtest.h>

namespace utils {
namespace {

TEST(ParseFloat64, FollowsGoSyntax) {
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
    if (c.ok) {
      EXPECT_DOUBLE_EQ(v, c.want) << c.in;
    }
  }
}

}  // namespace
}  // namespace utils
