// The processor and aggregator stages between a reading and the latest-value
// cache, configured from a configuration database, as the read and write
// pipelines run their steps.
#include <gtest/gtest.h>

#include <optional>

#include "left/aggregator/aggregatorUnit/aggregatorUnit.h"
#include "left/leftdb/aggregatorSets/aggregatorSets.h"
#include "left/leftdb/processorsSets/processorsDB/processorsDB.h"
#include "left/leftdb/processorsSets/processorsSets.h"
#include "left/processors/processorUnit/processorUnit.h"
#include "leftcache/cache/cache.h"
#include "leftcache/structure/structure.h"
#include "tests/support/configdb.h"
#include "utils/channel.h"

namespace {

using namespace std::chrono_literals;
using left::aggregator::aggregatorUnit::AggregatorUnit;
using left::processors::processorUnit::ProcessorUnit;

class StagesTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(testsupport::BuildConfigDb(
        dir_ / "c.db",
        {testsupport::SchemaSQL(),
         "INSERT INTO left_inputTag VALUES('t','d1','t','temperature','AI'),('n','d1','n','counter','AI');"
         "INSERT INTO left_middleware_rate VALUES('t',0.1,-40);"
         "INSERT INTO left_middleware_aggregator "
         "VALUES('t.sum','t','sum'),('t.max','t','max'),('n.count','n','count');"},
        &err))
        << err;
    auto db = utils::sqldb::DB::OpenReadOnly(dir_ / "c.db");
    for (const auto& key : left::leftdb::processorsSets::FilterProvider().Keys()) {
      std::any v;
      if (left::leftdb::processorsSets::processorsDB::AcquireSets(*db, key, v, &err) && v.has_value())
        processors_.SetTask(key, v);
    }
    auto conf = left::leftdb::aggregatorSets::GetAggregatorConfig(*db, registry_);
    ASSERT_TRUE(conf);
    aggregators_.SetTask(*conf);
    ASSERT_EQ(processors_.RunningProcessors().size(), 1u);
    ASSERT_EQ(aggregators_.RunningAggregators().size(), 3u);
  }

  // Read side: processor -> aggregator; what goes on to the cache.
  model::RecordsPtr Read(model::Records rs) {
    auto b = processors_.ReadStep(model::MakeRecords(std::move(rs)));
    return b ? aggregators_.ReadStep(b) : nullptr;
  }
  // Write side: aggregator -> processor; the write the inputs get, if any.
  std::optional<model::GoWrite> Write(model::GoWrite w) {
    if (!aggregators_.WriteStep(w) || !processors_.WriteStep(w)) return std::nullopt;
    return w;
  }
  // Waits until the cache has stored `n` more batches.
  void WaitStored(int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(stored_->RecvFor(20s)) << "batch " << i;
  }
  std::string Cached(const std::string& id) {
    model::GoRecord r;
    return cache_.GetCacheTag(id, r) ? r.Val : "<none>";
  }

  testsupport::TempDir dir_;
  leftcache::structure::StructureManager registry_;
  std::shared_ptr<utils::Chan<model::RecordsPtr>> stored_ = std::make_shared<utils::Chan<model::RecordsPtr>>(100);
  leftcache::cache::CacheManager cache_{
      registry_,
      leftcache::cache::Publisher{[this](model::RecordsPtr r) { stored_->Send(r); }, [](model::RecordsPtr) {}}};
  std::shared_ptr<utils::Chan<model::GoWriteResult>> results_ = std::make_shared<utils::Chan<model::GoWriteResult>>(10);
  ProcessorUnit processors_;
  AggregatorUnit aggregators_{cache_, [this](const model::GoWriteResult& r) { results_->Send(r); }};
};

TEST_F(StagesTest, BurstInFlightThenResetReachesTheCacheExactly) {
  // Ten batches pass the stages before the cache stores any: every aggregate
  // is computed ahead of the cache.
  std::vector<model::RecordsPtr> burst;
  for (int i = 0; i < 10; ++i) {
    burst.push_back(Read({{"t", model::QUALITY_GOOD, std::to_string(650 + 10 * i), 100 + i},
                          {"n", model::QUALITY_GOOD, "1", 100 + i}}));
    ASSERT_TRUE(burst.back());
  }
  for (const auto& b : burst) cache_.InsertCache(*b);
  WaitStored(10);
  // Scaled readings 25..34; their sum 295; ten counted readings.
  EXPECT_EQ(Cached("t"), "34");
  EXPECT_EQ(Cached("t.sum"), "295.000");  // the cache's precision of 3
  EXPECT_EQ(Cached("t.max"), "34");
  EXPECT_EQ(Cached("n.count"), "10");
  EXPECT_EQ(registry_.GetDevices(), std::vector<std::string>{"aggregator"});

  // Reset through a write to the "Aggregator" input, then one more batch.
  EXPECT_FALSE(Write(model::GoWrite{"Aggregator", {{"t.sum", "0"}, {"n.count", "x"}}}));
  for (const auto& want : {model::GoWriteResult{"t.sum", "0", true}, model::GoWriteResult{"n.count", "x", false}}) {
    auto got = results_->RecvFor(20s);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want);
  }
  WaitStored(1);  // the reset's own record
  EXPECT_EQ(Cached("t.sum"), "0");
  auto b = Read({{"t", model::QUALITY_GOOD, "655", 200}});
  ASSERT_TRUE(b);
  cache_.InsertCache(*b);
  WaitStored(1);
  EXPECT_EQ(Cached("t"), "25.500");
  EXPECT_EQ(Cached("t.sum"), "25.500");
}

TEST_F(StagesTest, WritesPassBothStagesToTheInputs) {
  auto w = Write(model::GoWrite{"modbus", {{"t", "25"}, {"n", "3"}}});
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, (model::GoWrite{"modbus", {{"t", "650"}, {"n", "3"}}}));
  std::vector<model::GoWriteResult> res{{"t", "650", true}, {"n", "3", true}};
  processors_.WriteResultProcess(res);
  EXPECT_EQ(res, (std::vector<model::GoWriteResult>{{"t", "25", true}, {"n", "3", true}}));
}

}  // namespace
