/*
 * Tests FormatPrecision on sample texts and InsertCache through a table of rules, earlier batches
 * and expected publications. The captured publications come from a Fixture whose callbacks store
 * each published batch. It also tests SetCacheParam's precision range, the lookup functions
 * against a registry filled in the test, and the package-level cache on the real buses.
 */
#include "leftcache/cache/cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "eventbus/eventbus.h"
#include "leftcache/structure/structure.h"
#include "tests/support/bustap.h"
#include "tests/support/configdb.h"
#include "utils/task.h"

namespace leftcache::cache {
namespace {

using model::GoRecord;
using model::Records;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr uint8_t G = model::QUALITY_GOOD;

// A cache with its own registry whose publishes are captured.
struct Fixture {
  // Declared before `cache` so it is constructed first, since the cache keeps a reference to it.
  structure::StructureManager registry;
  std::vector<Records> collect, cov;
  // The callbacks copy each published batch. Publishing is a direct call, so the vectors are
  // filled by the time InsertCache returns.
  CacheManager cache{registry, Publisher{[this](model::RecordsPtr r) { collect.push_back(*r); },
                                         [this](model::RecordsPtr r) { cov.push_back(*r); }}};
};

// The tie cases show halves going to the even digit: "12.5" becomes "12", "13.5" becomes "14" and
// "0.125" becomes "0.12".
TEST(FormatPrecision, OnlyDecimalTextsThatParse) {
  struct Case {
    const char* in;
    int decimals;
    const char* want;
  } cases[] = {
      {"12.34567", 3, "12.346"}, {"1.5e3", 3, "1500.000"}, {"12", 3, "12"},       {"1e3", 3, "1e3"},
      {"NaN", 3, "NaN"},         {"1.2.3", 3, "1.2.3"},    {"12.5", 0, "12"},     {"13.5", 0, "14"},
      {"-0.0001", 2, "-0.00"},   {"2.0", 6, "2.000000"},   {"0.125", 2, "0.12"},  {"abc", 3, "abc"},
  };
  for (const auto& c : cases) {
    std::string v = c.in;
    FormatPrecision(v, c.decimals);
    EXPECT_EQ(v, c.want) << c.in << " with " << c.decimals;
  }
}

// One InsertCache after optional earlier batches: what each bus receives and
// what the cache then holds.
struct InsertCase {
  const char* name;
  KeepMap rules;
  std::vector<Records> before;
  // The batch under test, inserted after every batch in `before`.
  Records batch;
  std::vector<Records> want_collect;  // of the last batch only
  std::vector<Records> want_cov;      // of the last batch only
  Records want_cached;                // by id, for the ids of the last batch
};

TEST(InsertCache, Table) {
  // Fields in KeepConf order: GoodStatus, LastValue, DefaultVal.
  const KeepConf default_good{true, false, "0"};
  const KeepConf last_good{true, true, ""};
  const KeepConf last_bad{false, true, ""};
  // Traced: with last_bad, "5.0" was cached as "5.000" Good. Then {a,0,"9",2} keeps "5.000" with
  // status 0, and the status differs, so COV carries {a,0,"5.000",2}.
  std::vector<InsertCase> cases = {
      {"good decimal gets the precision on both buses",
       {}, {}, {{"a", G, "12.34567", 1}},
       {{{"a", G, "12.346", 1}}}, {{{"a", G, "12.346", 1}}}, {{"a", G, "12.346", 1}}},
      {"good integer stays as it is",
       {}, {}, {{"a", G, "12", 1}},
       {{{"a", G, "12", 1}}}, {{{"a", G, "12", 1}}}, {{"a", G, "12", 1}}},
      {"first bad reading with a default rule is substituted on COV only",
       {{"a", default_good}}, {}, {{"a", 0, "7.25", 1}},
       {{{"a", 0, "7.25", 1}}}, {{{"a", G, "0", 1}}}, {{"a", G, "0", 1}}},
      {"last-value rule with good status after a good value is no change",
       {{"a", last_good}}, {{{"a", G, "5", 1}}}, {{"a", 0, "9", 2}},
       {{{"a", 0, "9", 2}}}, {}, {{"a", G, "5", 2}}},
      {"last-value rule without good status is a change of quality",
       {{"a", last_bad}}, {{{"a", G, "5.0", 1}}}, {{"a", 0, "9", 2}},
       {{{"a", 0, "9", 2}}}, {{{"a", 0, "5.000", 2}}}, {{"a", 0, "5.000", 2}}},
      {"first bad reading with a last-value rule stays as received",
       {{"a", last_good}}, {}, {{"a", 0, "9", 1}},
       {{{"a", 0, "9", 1}}}, {{{"a", 0, "9", 1}}}, {{"a", 0, "9", 1}}},
      {"cached default rule replaces later bad values, good status only after good",
       {{"a", KeepConf{true, false, "-1"}}}, {{{"a", 0, "3", 1}}}, {{"a", 0x40, "4", 2}},
       {{{"a", 0x40, "4", 2}}}, {}, {{"a", G, "-1", 2}}},
      {"bad reading without a rule is kept as received",
       {{"other", default_good}}, {{{"a", G, "1", 1}}}, {{"a", 0, "0", 2}},
       {{{"a", 0, "0", 2}}}, {{{"a", 0, "0", 2}}}, {{"a", 0, "0", 2}}},
      {"rules never touch good readings",
       {{"a", default_good}}, {}, {{"a", G, "8", 1}},
       {{{"a", G, "8", 1}}}, {{{"a", G, "8", 1}}}, {{"a", G, "8", 1}}},
      {"timestamp-only change updates the cache, nothing on COV",
       {}, {{{"a", G, "1.5", 1}}}, {{"a", G, "1.5", 9}},
       {{{"a", G, "1.500", 9}}}, {}, {{"a", G, "1.500", 9}}},
      {"a tag twice in one batch is compared with its first occurrence",
       {}, {}, {{"a", G, "1", 1}, {"a", G, "1", 2}, {"b", G, "2", 2}, {"b", G, "3", 3}},
       {{{"a", G, "1", 1}, {"a", G, "1", 2}, {"b", G, "2", 2}, {"b", G, "3", 3}}},
       {{{"a", G, "1", 1}, {"b", G, "2", 2}, {"b", G, "3", 3}}},
       {{"a", G, "1", 2}, {"b", G, "3", 3}}},
      {"only the changed records of a batch, in batch order",
       {}, {{{"a", G, "1", 1}, {"b", G, "2", 1}}}, {{"b", G, "2", 2}, {"c", 0, "x", 2}, {"a", G, "1.0", 2}},
       {{{"b", G, "2", 2}, {"c", 0, "x", 2}, {"a", G, "1.000", 2}}},
       {{{"c", 0, "x", 2}, {"a", G, "1.000", 2}}},
       {{"b", G, "2", 2}, {"c", 0, "x", 2}, {"a", G, "1.000", 2}}},
      {"empty batch publishes nothing", {}, {}, {}, {}, {}, {}},
  };
  // Earlier batches are inserted before the captures are cleared, so only the last batch's
  // publications are compared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Precision is always 3 here, so decimal values in the cases gain three decimals.
    f.cache.SetCacheParam(3, c.rules);
    for (const auto& b : c.before) f.cache.InsertCache(b);
    f.collect.clear();
    f.cov.clear();
    f.cache.InsertCache(c.batch);
    EXPECT_EQ(f.collect, c.want_collect);
    EXPECT_EQ(f.cov, c.want_cov);
    for (const auto& want : c.want_cached) {
      GoRecord got;
      ASSERT_TRUE(f.cache.GetCacheTag(want.Id, got));
      EXPECT_EQ(got, want);
    }
  }
}

// Precision 9 is rejected yet its rules are stored. Precision 0 and 6 are both accepted, and 6
// shows on the next Good decimal value.
TEST(SetCacheParam, PrecisionRangeAndRules) {
  Fixture f;
  EXPECT_EQ(f.cache.Format(), "%.3f");
  f.cache.SetCacheParam(9, {{"a", KeepConf{true, true, "1"}}});
  EXPECT_EQ(f.cache.Format(), "%.3f");
  EXPECT_EQ(f.cache.Rules().size(), 1u);
  f.cache.SetCacheParam(0, {});
  EXPECT_EQ(f.cache.Format(), "%.0f");
  EXPECT_TRUE(f.cache.Rules().empty());
  f.cache.SetCacheParam(6, {});
  f.cache.InsertCache({{"a", G, "1.25", 1}});
  GoRecord r;
  ASSERT_TRUE(f.cache.GetCacheTag("a", r));
  EXPECT_EQ(r.Val, "1.250000");
}

TEST(Lookups, TagsDeviceAndErrors) {
  Fixture f;
  // These records are cached before any tag is registered, so the cache holds records the registry
  // doesn't know.
  f.cache.InsertCache({{"d1.a", G, "1", 1}, {"d1.b", G, "2", 1}, {"d2.x", G, "3", 1}});

  std::string err;
  GoRecord r;
  EXPECT_FALSE(f.cache.GetCacheTag("nope", r, &err));
  EXPECT_EQ(err, "not found this tag nope");

  // Output follows the ids: the repeated d1.b appears twice and the missing id is dropped.
  Records got = f.cache.GetCacheTags({"d1.b", "missing", "d1.a", "d1.b"});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Id, "d1.b");
  EXPECT_EQ(got[1].Id, "d1.a");
  EXPECT_EQ(got[2].Id, "d1.b");
  EXPECT_THAT(f.cache.GetCacheTags({"missing"}), IsEmpty());

  // d2 has cached records but no registered tags
  EXPECT_THAT(f.cache.GetCacheDevice("d2"), IsEmpty());
  f.registry.InsertTag({"d1.b", "in", "d1", model::AI});
  f.registry.InsertTag({"d1.none", "in", "d1", model::AI});
  f.registry.InsertTag({"d1.a", "in", "d1", model::AI});
  // The order follows registration, d1.b before d1.a. d1.none is registered but was never cached,
  // so it is left out.
  got = f.cache.GetCacheDevice("d1");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Id, "d1.b");
  EXPECT_EQ(got[1].Id, "d1.a");
  EXPECT_EQ(f.cache.GetCacheAllTags().size(), 3u);

  // The same records without copies: a quality among the device's records.
  EXPECT_TRUE(f.cache.AnyDeviceRecordWith("d1", G));
  EXPECT_FALSE(f.cache.AnyDeviceRecordWith("d1", 0x00));
  EXPECT_FALSE(f.cache.AnyDeviceRecordWith("d2", G));  // no registered tags
  // Both d1 records turn to status 0, so no record of d1 is Good any more.
  f.cache.InsertCache({{"d1.a", 0x00, "", 2}, {"d1.b", 0x00, "", 2}});
  EXPECT_FALSE(f.cache.AnyDeviceRecordWith("d1", G));
  EXPECT_TRUE(f.cache.AnyDeviceRecordWith("d1", 0x00));
}

// The package-level cache publishes on the process-wide buses.
TEST(PackageCache, PublishesOnBothBuses) {
  // The taps subscribe before InsertCache so both publications are caught. The cache used here is
  // the process-wide one.
  testsupport::BusTap<model::RecordsPtr> cov(eventbus::SubscribeCOVRecords);
  testsupport::BusTap<model::RecordsPtr> collect(eventbus::SubscribeCollectRecords);
  SetCacheParam(2, {{"pkg.bad", KeepConf{true, false, "0"}}});
  InsertCache({{"pkg.good", G, "3.14159", 1}, {"pkg.bad", 0, "9", 1}});

  auto c1 = collect.Next(std::chrono::seconds(30));
  auto c2 = cov.Next(std::chrono::seconds(30));
  ASSERT_TRUE(c1 && c2);
  // Collect carries the batch as received except for rounding to 2 decimals.
  EXPECT_THAT(**c1, ElementsAre(GoRecord{"pkg.good", G, "3.14", 1}, GoRecord{"pkg.bad", 0, "9", 1}));
  // COV and the cache carry pkg.bad substituted by its default rule: value "0" and Good status.
  EXPECT_THAT(**c2, ElementsAre(GoRecord{"pkg.good", G, "3.14", 1}, GoRecord{"pkg.bad", G, "0", 1}));
  GoRecord r;
  ASSERT_TRUE(GetCacheTag("pkg.bad", r));
  EXPECT_EQ(r.Status, G);
}

}  // namespace
}  // namespace leftcache::cache
