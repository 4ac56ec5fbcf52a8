// The three collection pipelines with the real processor and aggregator
// stages, configured from a fixture configuration database, present or not.
//
// The configuration: input "Fake" with tag fake.t; when the processor is
// configured, fake.t scales by 0.1 - 40 and the aggregated tag t.sum by 2;
// when the aggregator is configured, t.sum sums fake.t. The sum of scaled
// values shows the processor before the aggregator on the read side; a reset
// of t.sum stored unscaled shows the aggregator before the processor on the
// write side.
#include "left/agent/stages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "left/agent/collector_testing.h"
#include "left/inputs/inputs.h"
#include "left/writeunit/writeunit.h"
#include "leftcache/cache/cache.h"
#include "leftcache/structure/structure.h"
#include "tests/support/configdb.h"
#include "utils/channel.h"

namespace left::agent {
namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 20s;

// Takes writes and answers each item as written, as a device would.
class FakeInput : public inputs::IInputPlugin, public inputs::IInputWritePlugin {
 public:
  inputs::Error Start(const std::string&) override { return std::nullopt; }
  void Stop() override {}
  void EnableWriteCallBack() override {}
  void Write(const std::vector<model::GoWriteItem>& items) override {
    inputs::WriteResults rs;
    {
      std::lock_guard lk(mu);
      writes.push_back(items);
    }
    for (const auto& it : items) rs.push_back({it.TagId, it.TagValue, true});
    WriteStructCallback(std::move(rs));
  }
  std::vector<std::vector<model::GoWriteItem>> Writes() {
    std::lock_guard lk(mu);
    return writes;
  }

 private:
  std::mutex mu;
  std::vector<std::vector<model::GoWriteItem>> writes;
};

class RealStagesTest : public CollectorTest {
 protected:
  void SetUp() override {
    const auto p = GetParam();
    inputs::Add("Fake", [in = input_] { return in; });
    std::string sql;
    if (p.processor) sql += "INSERT INTO left_middleware_rate VALUES ('fake.t',0.1,-40),('t.sum',2,0);";
    if (p.aggregator) sql += "INSERT INTO left_middleware_aggregator VALUES ('t.sum','fake.t','sum');";
    auto db = FakeConfig("t", sql);
    ASSERT_TRUE(db);

    Wiring w;
    w.registry = &registry_;
    // As the gateway wires them: the read pipeline stores in the cache, the
    // write pipeline converts with the registry.
    w.toCache = [this](const model::RecordsPtr& batch) { cache_.InsertCache(*batch); };
    w.convertWrites = [this](const model::WriteItemList& items) {
      return writeunit::ConvertWriteItems(items, registry_);
    };
    processors_ = std::make_shared<ProcessorStage>();
    aggregators_ = std::make_shared<AggregatorStage>(cache_, registry_);
    StartCollector(std::move(w), processors_, aggregators_, *db);
  }

  // One reading of fake.t through the read pipeline, until the cache has
  // stored its batch.
  void Read(const std::string& val, int64_t ts) {
    collector_->Out().Read(model::Records{{"fake.t", model::QUALITY_GOOD, val, ts}});
    ASSERT_TRUE(stored_->RecvFor(kWait)) << "reading " << val;
  }
  std::string Cached(const std::string& id) {
    model::GoRecord r;
    return cache_.GetCacheTag(id, r) ? r.Val : "<none>";
  }
  void PublishWrite(model::WriteItemList items) { Write(std::move(items)); }
  std::vector<model::GoWriteResult> Results(size_t n) {
    return results_->Take(n, kWait);
  }

  leftcache::structure::StructureManager registry_;
  std::shared_ptr<utils::Chan<model::RecordsPtr>> stored_ = std::make_shared<utils::Chan<model::RecordsPtr>>(100);
  leftcache::cache::CacheManager cache_{
      registry_,
      leftcache::cache::Publisher{[this](model::RecordsPtr r) { stored_->Send(r); }, [](model::RecordsPtr) {}}};
  std::shared_ptr<FakeInput> input_ = std::make_shared<FakeInput>();
  std::shared_ptr<ProcessorStage> processors_;
  std::shared_ptr<AggregatorStage> aggregators_;
};

TEST_P(RealStagesTest, StagesPresentAsConfigured) {
  EXPECT_EQ(processors_->Present(), GetParam().processor);
  EXPECT_EQ(aggregators_->Present(), GetParam().aggregator);
  // The aggregated tag is registered as a tag of input "Aggregator".
  model::TagModel tag;
  EXPECT_EQ(registry_.GetTagInfoFromTag("t.sum", tag), GetParam().aggregator);
  if (GetParam().aggregator) {
    EXPECT_EQ(tag, (model::TagModel{"t.sum", "Aggregator", "aggregator", model::AV}));
  }
}

TEST_P(RealStagesTest, ReadingsAreScaledThenAggregatedIntoTheCache) {
  const auto p = GetParam();
  Read("650", 1);
  Read("660", 2);
  Read("670", 3);
  EXPECT_EQ(Cached("fake.t"), p.processor ? "27" : "670");
  // The sum of every reading: of the scaled values when the processor runs
  // first.
  const char* sum = p.aggregator ? (p.processor ? "78.000" : "1980.000") : "<none>";
  EXPECT_EQ(Cached("t.sum"), sum);
}

TEST_P(RealStagesTest, WriteIsInvertedOnItsWayToTheInputAndBackInItsResult) {
  const auto p = GetParam();
  PublishWrite({{"fake.t", "25"}});
  auto rs = Results(1);
  ASSERT_EQ(rs.size(), 1u);
  // The device is given the raw value; its result comes back scaled.
  EXPECT_EQ(rs[0], (model::GoWriteResult{"fake.t", "25", true}));
  auto ws = input_->Writes();
  ASSERT_EQ(ws.size(), 1u);
  EXPECT_EQ(ws[0], (std::vector<model::GoWriteItem>{{"fake.t", p.processor ? "650" : "25"}}));
}

TEST_P(RealStagesTest, AggregatorResetIsAnsweredByTheStage) {
  const auto p = GetParam();
  Read("650", 1);
  Read("660", 2);
  // One list for two inputs: the reset stays in the aggregator stage, the
  // other write goes on to the input.
  PublishWrite({{"t.sum", "10.7"}, {"fake.t", "30"}});
  auto rs = Results(2);
  ASSERT_EQ(rs.size(), 2u);
  std::sort(rs.begin(), rs.end(), [](const auto& a, const auto& b) { return a.TagId < b.TagId; });
  // Without the aggregator t.sum is no known tag and fails at the converter.
  EXPECT_EQ(rs[0], (model::GoWriteResult{"fake.t", "30", true}));
  EXPECT_EQ(rs[1], (model::GoWriteResult{"t.sum", "10.7", p.aggregator}));
  auto ws = input_->Writes();
  ASSERT_EQ(ws.size(), 1u);
  EXPECT_EQ(ws[0], (std::vector<model::GoWriteItem>{{"fake.t", p.processor ? "700" : "30"}}));
  if (!p.aggregator) return;
  // The integer part is stored as it is: the processor, whose rule on t.sum
  // would halve it, comes after the aggregator.
  ASSERT_TRUE(stored_->RecvFor(kWait));
  EXPECT_EQ(Cached("t.sum"), "10");
  Read("670", 3);
  EXPECT_EQ(Cached("t.sum"), p.processor ? "37.000" : "680.000");
}

INSTANTIATE_TEST_SUITE_P(Stages, RealStagesTest, AllStages(), StagesName);

}  // namespace
}  // namespace left::agent
