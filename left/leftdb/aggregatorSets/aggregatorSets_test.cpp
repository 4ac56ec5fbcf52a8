/*
 * Tests the aggregator reader on fixture databases: how rows are grouped by rule key, how each tag
 * is registered, and that a missing table gives no map.
 */
#include "left/leftdb/aggregatorSets/aggregatorSets.h"

#include <gtest/gtest.h>

#include "leftcache/structure/structure.h"
#include "tests/support/configdb.h"

namespace left::leftdb::aggregatorSets {
namespace {

TEST(AggregatorSetsTest, RowsGroupedByRuleAndEveryTagRegistered) {
  testsupport::TempDir dir;
  // The fifth row has a NULL original_id. It must be logged, left out of the map and not
  // registered, because registration happens only after a full read.
  ASSERT_TRUE(testsupport::BuildConfigDb(
      dir / "c.db", {testsupport::SchemaSQL(),
                     "INSERT INTO left_middleware_aggregator VALUES('s1','a','sum'),('m1','a','max'),"
                     "('s2','b','sum'),('x1','a','median'),('bad',NULL,'sum');"}));
  auto db = utils::sqldb::DB::OpenReadOnly(dir / "c.db");
  leftcache::structure::StructureManager reg;
  testing::internal::CaptureStdout();
  auto conf = GetAggregatorConfig(*db, reg);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(conf);
  // Inside each key, entries keep query order, so s1 comes before s2 under sum.
  EXPECT_EQ(*conf, (AggregatorConfig{{"sum", {{"s1", "a", "sum"}, {"s2", "b", "sum"}}},
                                     {"max", {{"m1", "a", "max"}}},
                                     {"median", {{"x1", "a", "median"}}}}));
  std::vector<model::TagModel> want;
  // Only four tags are expected, in row order; the NULL row adds none.
  for (const char* id : {"s1", "m1", "s2", "x1"}) want.push_back({id, "Aggregator", "aggregator", model::AV});
  std::vector<model::TagModel> tags;
  ASSERT_TRUE(reg.GetTagsFromDevice("aggregator", tags));
  EXPECT_EQ(tags, want);
  // The NULL row's scan error must appear on stdout as an ERROR line of the LeftDB logger.
  EXPECT_NE(out.find("ERROR LeftDB"), std::string::npos) << out;
}

TEST(AggregatorSetsTest, FailedQueryGivesNoMap) {
  testsupport::TempDir dir;
  // A database without the aggregator table makes the only query fail.
  ASSERT_TRUE(testsupport::BuildConfigDb(dir / "c.db", {"CREATE TABLE Gw(id INTEGER);"}));
  auto db = utils::sqldb::DB::OpenReadOnly(dir / "c.db");
  leftcache::structure::StructureManager reg;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(GetAggregatorConfig(*db, reg));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("no such table: left_middleware_aggregator"), std::string::npos) << out;
  // A failed query must register nothing at all.
  EXPECT_TRUE(reg.GetDevices().empty());
}

}  // namespace
}  // namespace left::leftdb::aggregatorSets
