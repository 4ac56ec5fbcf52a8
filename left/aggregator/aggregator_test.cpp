/*
 * Tests for the rule aggregators. Each test gets a fresh aggregator from AggregatorProviders and
 * gives it a task that maps a source tag to an aggregate tag. It then feeds batches through
 * ApplyRead while holding the RunningValues mutex. When the rule's Step yields a value, ApplyRead
 * appends the aggregate record to the batch, and the tests read that appended record back. A
 * FakeCache supplies any starting aggregate value, and captured stdout shows the cache-miss
 * warnings. The last test calls ParseFloat, ParseIntPart and FormatF directly.
 */
#include "left/aggregator/aggregator.h"

#include <gtest/gtest.h>

#include "tests/support/fakeleftcache.h"

namespace left::aggregator {
namespace {

using Out = std::optional<std::string>;

// Each reading as its own batch; the aggregate record it adds, if any.
std::vector<Out> RunRule(const std::string& rule, const std::vector<std::string>& readings,
                         testsupport::FakeCache& cache) {
  // The provider returns a factory, and calling it builds a new aggregator, so no running state
  // carries over from another case.
  auto a = AggregatorProviders().Lookup(rule)();
  a->SetTask({{"agg", "src", rule}});
  RunningValues running(cache);
  std::vector<Out> got;
  for (const auto& r : readings) {
    model::Records batch{{"src", model::QUALITY_GOOD, r, 1}};
    // ApplyRead runs with the running-values mutex held, and every test here calls it that way.
    std::lock_guard lk(running.Mutex());
    a->ApplyRead(batch, running);
    // A one-reading batch can grow by at most the single aggregate record.
    EXPECT_LE(batch.size(), 2u);
    if (batch.size() == 2) {
      EXPECT_EQ(batch[1].Id, "agg");
      EXPECT_EQ(batch[1].Status, model::QUALITY_GOOD);
      // The appended record gets a fresh timestamp, not the reading's timestamp of 1.
      EXPECT_GT(batch[1].Timestamp, 1600000000);
      got.push_back(batch[1].Val);
    } else {
      got.push_back(std::nullopt);
    }
  }
  return got;
}

// Trace for avg: 10 starts the aggregate at "10", 20 gives (10+20)/2 = 15, and 30 gives (15+30)/2
// = 22.5, printed with six decimals. For count, "1.5" and "01" count because their integer part is
// 1, while "2", "-1" and "x" do not.
TEST(AggregatorRuleTest, SequencesFromAnEmptyCache) {
  const Out none;
  struct Case {
    const char* rule;
    std::vector<std::string> readings;
    std::vector<Out> want;
  } cases[] = {
      // The first reading starts the aggregate (it counts).
      {"sum", {"5", "5", "5"}, {"5", "10.000000", "15.000000"}},
      {"avg", {"10", "20", "30"}, {"10", "15.000000", "22.500000"}},
      {"max", {"3", "7", "5", "7"}, {"3", "7", none, none}},
      {"min", {"3", "7", "5", "1e-3"}, {"3", none, none, "1e-3"}},
      {"count", {"1", "0", "1.5", "2", "1", "01", "-1", "x"}, {"1", none, "2", none, "3", "4", none, none}},
      {"count", {"0", "1"}, {"0", "1"}},
      // Non-numbers: nothing, except a first avg/sum reading which starts at 0.
      {"sum", {"abc", "2", "x", "3"}, {"0", "2.000000", none, "5.000000"}},
      {"avg", {"", "4"}, {"0", "2.000000"}},
      {"max", {"abc", "abc", "2"}, {none, none, "2"}},
      {"min", {"1,5", "-2"}, {none, "-2"}},
      {"sum", {"1e3", "+2.5"}, {"1e3", "1002.500000"}},
  };
  for (const auto& c : cases) {
    testsupport::FakeCache cache;
    // Stdout is captured only to silence the cache-miss warnings, and the captured text is
    // discarded.
    testing::internal::CaptureStdout();
    EXPECT_EQ(RunRule(c.rule, c.readings, cache), c.want) << c.rule << " " << c.readings.front();
    testing::internal::GetCapturedStdout();
  }
}

// A value already cached under "agg" becomes the current aggregate, so sum starts at 100 + 5 =
// 105. Cached junk is different: count restarts at "0" and sum restarts from the reading.
TEST(AggregatorRuleTest, SeededFromTheCacheOnFirstUse) {
  const Out none;
  struct Case {
    const char* rule;
    const char* cached;
    std::vector<std::string> readings;
    std::vector<Out> want;
  } cases[] = {
      {"sum", "100.000", {"5", "5"}, {"105.000000", "110.000000"}},
      {"avg", "10", {"20"}, {"15.000000"}},
      {"count", "7", {"1", "3"}, {"8", none}},
      {"count", "junk", {"1", "1"}, {"0", "1"}},
      {"sum", "junk", {"4", "1"}, {"4", "5.000000"}},
      {"max", "9", {"8", "10"}, {none, "10"}},
      {"min", "junk", {"8", "10"}, {"8", none}},
  };
  for (const auto& c : cases) {
    testsupport::FakeCache cache;
    cache.InsertCache({{"agg", model::QUALITY_GOOD, c.cached, 1}});
    testing::internal::CaptureStdout();
    EXPECT_EQ(RunRule(c.rule, c.readings, cache), c.want) << c.rule << " " << c.cached;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "a cached aggregate is found";
  }
}

// While "max" has no value, each lookup logs "not found in cache". The two "x" readings leave it
// empty, "4" is the third lookup and sets it, and "5" then logs nothing.
TEST(AggregatorRuleTest, WarningOnlyWhileTheAggregateHasNoValue) {
  testsupport::FakeCache cache;
  testing::internal::CaptureStdout();
  RunRule("max", {"x", "x", "4", "5"}, cache);
  std::string out = testing::internal::GetCapturedStdout();
  int n = 0;
  for (size_t p = out.find("tag: [src] not found in cache"); p != std::string::npos;
       p = out.find("tag: [src] not found in cache", p + 1))
    ++n;
  EXPECT_EQ(n, 3) << out;
  EXPECT_NE(out.find("WARNING aggregator"), std::string::npos);
}

// Only Good readings of a configured source count, so the Bad 100, the tag "other" and the Unknown
// src2 reading add nothing. The three Good src readings 1, 2 and 3 yield 1, 3 and 6, appended
// after the six input records.
TEST(AggregatorRuleTest, BatchOrderNonGoodReadingsAndOtherTags) {
  testsupport::FakeCache cache;
  auto a = AggregatorProviders().Lookup("sum")();
  a->SetTask({{"agg", "src", "sum"}, {"agg2", "src2", "sum"}});
  RunningValues running(cache);
  model::Records batch{{"src", model::QUALITY_GOOD, "1", 1},     {"src", model::QUALITY_BAD, "100", 1},
                       {"other", model::QUALITY_GOOD, "9", 1},   {"src", model::QUALITY_GOOD, "2", 1},
                       {"src2", model::QUALITY_UNKNOWN, "5", 1}, {"src", model::QUALITY_GOOD, "3", 1}};
  testing::internal::CaptureStdout();
  {
    std::lock_guard lk(running.Mutex());
    a->ApplyRead(batch, running);
  }
  testing::internal::GetCapturedStdout();
  // Several readings of one source in a batch follow each other.
  ASSERT_EQ(batch.size(), 9u);
  EXPECT_EQ(batch[6].Val, "1");
  EXPECT_EQ(batch[7].Val, "3.000000");
  EXPECT_EQ(batch[8].Val, "6.000000");
}

// ParseFloat accepts only the whole string: hex floats with an exponent, inf and NaN pass, while
// spaces, "1e999" and "0x10" fail. ParseIntPart truncates toward zero, needs a leading digit, and
// rejects values outside int64.
TEST(AggregatorRuleTest, NumberParsers) {
  double d = 0;
  for (const char* ok : {"1", "-1.5", "+2", "1e3", "1E-3", ".5", "5.", "inf", "-Infinity", "NaN", "0x1p3"})
    EXPECT_TRUE(ParseFloat(ok, d)) << ok;
  for (const char* bad : {"", "abc", "1,5", " 1", "1 ", "--1", "1e999", "0x10", "+-1"})
    EXPECT_FALSE(ParseFloat(bad, d)) << bad;
  int64_t i = 0;
  struct {
    const char* text;
    bool ok;
    int64_t v;
  } ints[] = {{"12.7", true, 12},
              {"-3.9", true, -3},
              {"+4", true, 4},
              {"01", true, 1},
              {"-0.5", true, 0},
              {".5", false, 0},
              {"abc", false, 0},
              {"1e3", false, 0},
              {"", false, 0},
              {"9223372036854775807", true, INT64_MAX},
              {"-9223372036854775808", true, INT64_MIN},
              {"9223372036854775808", false, 0}};
  for (const auto& c : ints) {
    EXPECT_EQ(ParseIntPart(c.text, i), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(i, c.v) << c.text;
    }
  }
  EXPECT_EQ(FormatF(12.5), "12.500000");
}

}  // namespace
}  // namespace left::aggregator
