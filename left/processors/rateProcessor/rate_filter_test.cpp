/*
 * Tests RateFilter directly: configuration refusals, replacement of a rule by a later one, forward
 * scaling of reads and write results, the inverse for writes, and the handling of values that do
 * not parse. Configured wraps SetTask in an EXPECT check, and CountLines counts occurrences of a
 * marker in captured stdout.
 */
#include "left/processors/rateProcessor/rate_filter.h"

#include <gtest/gtest.h>

namespace left::processors::rateProcessor {
namespace {

int CountLines(const std::string& out, const std::string& needle) {
  int n = 0;
  for (size_t p = out.find(needle); p != std::string::npos; p = out.find(needle, p + 1)) ++n;
  return n;
}

RateFilter Configured(std::vector<model::RateModel> rules) {
  RateFilter f;
  std::string err;
  EXPECT_TRUE(f.SetTask(std::any(std::move(rules)), &err)) << err;
  return f;
}

TEST(RateFilterTest, ConfigurationRefusals) {
  RateFilter f;
  std::string err;
  // A value that is not a vector of RateModel gets the "error" message, not the "empty" one.
  EXPECT_FALSE(f.SetTask(std::any(42), &err));
  EXPECT_EQ(err, "Rate processor configure model is error ");
  EXPECT_FALSE(f.SetTask(std::any(std::vector<model::RateModel>{}), &err));
  EXPECT_EQ(err, "Rate processor configure model is empty ");
  // Rules without a finite rate are left out; nothing left means empty.
  testing::internal::CaptureStdout();
  // The infinite rule is dropped with one logged error, the map stays empty, and SetTask refuses
  // with the empty message.
  EXPECT_FALSE(
      f.SetTask(std::any(std::vector<model::RateModel>{{"t", std::numeric_limits<float>::infinity(), 0}}), &err));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(CountLines(out, "ERROR processor"), 1) << out;
  // A later rule for the same tag replaces the earlier one.
  ASSERT_TRUE(f.SetTask(std::any(std::vector<model::RateModel>{{"t", 2, 0}, {"t", 10, 0}}), &err));
  model::Records rs{{"t", model::QUALITY_GOOD, "3", 1}};
  f.ApplyRead(rs);
  // The later rule's rate of 10 wins: 3 * 10 = 30.
  EXPECT_EQ(rs[0].Val, "30");
}

TEST(RateFilterTest, ReadWriteAndResultRoundTrip) {
  auto f = Configured({{"temp", 0.1f, -40.0f}, {"x3", 3, 0}});
  model::Records rs{{"temp", model::QUALITY_GOOD, "650", 7},
                    {"temp", model::QUALITY_BAD, "650", 8},
                    {"other", model::QUALITY_GOOD, "650", 9},
                    {"x3", model::QUALITY_GOOD, "1e3", 10}};
  f.ApplyRead(rs);
  // temp: 650 * 0.1 - 40 = 25; the bad-quality temp and the tag without a rule keep 650; x3: 1e3 *
  // 3 = 3000.
  EXPECT_EQ(rs, (model::Records{{"temp", model::QUALITY_GOOD, "25", 7},
                                {"temp", model::QUALITY_BAD, "650", 8},
                                {"other", model::QUALITY_GOOD, "650", 9},
                                {"x3", model::QUALITY_GOOD, "3000", 10}}));

  model::GoWrite w{"modbus", {{"temp", "25"}, {"x3", "-2"}, {"other", "5"}}};
  f.ApplyWrite(w);
  // temp: (25 + 40) / 0.1 = 650; x3: -2 / 3 rounds away from zero to -0.666667; other has no rule.
  EXPECT_EQ(w, (model::GoWrite{"modbus", {{"temp", "650"}, {"x3", "-0.666667"}, {"other", "5"}}}));

  std::vector<model::GoWriteResult> res{{"temp", "650", true}, {"temp", "650", false}, {"x3", "2", true}};
  f.ApplyWriteCallback(res);
  // The failed result keeps its raw 650; x3 scales 2 * 3 = 6.
  EXPECT_EQ(res, (std::vector<model::GoWriteResult>{{"temp", "25", true}, {"temp", "650", false}, {"x3", "6", true}}));
}

TEST(RateFilterTest, NonNumbersPassUnchangedWithOneWarningEach) {
  auto f = Configured({{"t", 2, 0}, {"z", 0, 5}});
  // "" has no digit and "1e999999999" exceeds the exponent limit; each value yields one warning
  // per path, three in all.
  const char* bad[] = {"abc", "", "1,000", "1e999999999"};
  for (const char* v : bad) {
    testing::internal::CaptureStdout();
    model::Records rs{{"t", model::QUALITY_GOOD, v, 1}};
    f.ApplyRead(rs);
    model::GoWrite w{"in", {{"t", v}}};
    f.ApplyWrite(w);
    std::vector<model::GoWriteResult> res{{"t", v, true}};
    f.ApplyWriteCallback(res);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rs[0].Val, v);
    EXPECT_EQ(w.WriteItems[0].TagValue, v);
    EXPECT_EQ(res[0].TagValue, v);
    EXPECT_EQ(CountLines(out, "WARNING processor"), 3) << out;
    EXPECT_EQ(CountLines(out, std::string("tag t value ") + v + " convert float occur error "), 3) << out;
  }
  // Rate 0: readings scale to the deviation, writes cannot be inverted.
  testing::internal::CaptureStdout();
  model::Records rs{{"z", model::QUALITY_GOOD, "9", 1}};
  f.ApplyRead(rs);
  model::GoWrite w{"in", {{"z", "7"}}};
  f.ApplyWrite(w);
  std::string out = testing::internal::GetCapturedStdout();
  // With rate 0 a reading becomes 9 * 0 + 5 = 5, while the write keeps "7" and logs exactly one
  // warning.
  EXPECT_EQ(rs[0].Val, "5");
  EXPECT_EQ(w.WriteItems[0].TagValue, "7");
  EXPECT_EQ(CountLines(out, "tag z value 7 convert float occur error "), 1) << out;
}

}  // namespace
}  // namespace left::processors::rateProcessor
