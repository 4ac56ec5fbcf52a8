/*
 * Tests AggregatorUnit against a fake cache with a collecting publisher. It covers reset writes
 * that are answered here and stored as their integer part, and running values that chain across
 * batches and follow a reset at once. It also covers unknown rule keys that are logged and leave
 * the stage absent, and the default publisher delivering to the write-result bus. Finally, it
 * checks that a throwing rule is recorded in the fatal log while later batches still run.
 */
#include "left/aggregator/aggregatorUnit/aggregatorUnit.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "eventbus/eventbus.h"
#include "tests/support/bustap.h"
#include "tests/support/configdb.h"
#include "tests/support/fakeleftcache.h"
#include "utils/task.h"

namespace left::aggregator::aggregatorUnit {
namespace {

using namespace std::chrono_literals;

struct Results {
  std::mutex mu;
  std::vector<model::GoWriteResult> got;
  // Returns a callback that appends each published result under the mutex.
  PublishResult Publisher() {
    return [this](const model::GoWriteResult& r) {
      std::lock_guard lk(mu);
      got.push_back(r);
    };
  }
};

model::RecordsPtr Batch(std::initializer_list<std::pair<const char*, const char*>> readings) {
  model::Records rs;
  // Every reading is Good so each one counts, and the fixed timestamp 1 keeps records comparable.
  for (const auto& [id, v] : readings) rs.push_back({id, model::QUALITY_GOOD, v, 1});
  return model::MakeRecords(std::move(rs));
}

// The aggregated records a processed batch carries after its readings.
std::vector<std::string> Added(const model::RecordsPtr& in, const model::RecordsPtr& out) {
  std::vector<std::string> v;
  // Starts at the input's size because aggregates are appended after the readings.
  for (size_t i = in->size(); i < out->size(); ++i) v.push_back((*out)[i].Id + "=" + (*out)[i].Val);
  return v;
}

class AggregatorUnitTest : public testing::Test {
 protected:
  // Points the fatal log into the temporary directory, where the failing-batch test reads it back.
  void SetUp() override { utils::SetFatalLogPath(dir_ / "fatal.log"); }
  testsupport::TempDir dir_;
  testsupport::FakeCache cache_;
  Results results_;
};

TEST_F(AggregatorUnitTest, ResetWritesAnsweredHereOthersPassOn) {
  AggregatorUnit unit(cache_, results_.Publisher());
  unit.SetTask({{"sum", {{"total", "flow", "sum"}}}});
  ASSERT_EQ(unit.RunningAggregators().size(), 1u);

  // "abc" has no integer part and fails; "-3.9" and "12.7" succeed, and the last reset leaves
  // "12".
  EXPECT_FALSE(unit.WriteStep(model::GoWrite{"Aggregator", {{"total", "abc"}, {"total", "-3.9"}, {"total", "12.7"}}}));
  EXPECT_TRUE(unit.WriteStep(model::GoWrite{"modbus", {{"total", "5"}}}));
  EXPECT_EQ(results_.got, (std::vector<model::GoWriteResult>{
                              {"total", "abc", false}, {"total", "-3.9", true}, {"total", "12.7", true}}));
  model::GoRecord rec;
  ASSERT_TRUE(cache_.GetCacheTag("total", rec, nullptr));
  EXPECT_EQ(rec.Val, "12");
  EXPECT_EQ(rec.Status, model::QUALITY_GOOD);
  // One insert for each successful reset item.
  EXPECT_EQ(cache_.inserts, 2);

  // The stage's running value follows the reset at once.
  auto b = Batch({{"flow", "1"}});
  // The running value 12 plus the reading 1 gives 13, formatted with six decimals.
  EXPECT_EQ(Added(b, unit.ReadStep(b)), std::vector<std::string>{"total=13.000000"});
}

TEST_F(AggregatorUnitTest, ResetBetweenBatches) {
  // The fake cache is never fed from the read side: it lags behind by every
  // batch, as the real one does while batches wait in its queue.
  AggregatorUnit unit(cache_, results_.Publisher());
  unit.SetTask({{"sum", {{"total", "flow", "sum"}}}, {"count", {{"n", "flow", "count"}}}});

  // Captures the warnings logged while the empty fake cache has no value for the aggregates.
  testing::internal::CaptureStdout();
  model::RecordsPtr last;
  // Ten batches of two readings make twenty readings, so the last batch carries the nineteenth and
  // twentieth values.
  for (int i = 0; i < 10; ++i) last = unit.ReadStep(Batch({{"flow", "1"}, {"flow", "1"}}));
  testing::internal::GetCapturedStdout();
  // Rules run in key order: count, then sum.
  EXPECT_EQ(Added(Batch({{"flow", "1"}, {"flow", "1"}}), last),
            (std::vector<std::string>{"n=19", "n=20", "total=19.000000", "total=20.000000"}));

  EXPECT_FALSE(unit.WriteStep(model::GoWrite{"Aggregator", {{"total", "0"}, {"n", "0"}}}));
  EXPECT_EQ(results_.got.size(), 2u);
  auto b = Batch({{"flow", "4"}, {"flow", "1"}});
  // After resetting to 0, the sum steps 0 + 4 = 4 and then 4 + 1 = 5.
  EXPECT_EQ(Added(b, unit.ReadStep(b)), (std::vector<std::string>{"n=1", "total=4.000000", "total=5.000000"}));
}

TEST_F(AggregatorUnitTest, UnknownRuleAndNoRuleRunning) {
  AggregatorUnit unit(cache_, results_.Publisher());
  testing::internal::CaptureStdout();
  unit.SetTask({{"median", {{"m", "flow", "median"}}}});
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("ERROR aggregator"), std::string::npos);
  EXPECT_NE(out.find("aggregator plugin [median] not found in packages"), std::string::npos) << out;
  EXPECT_TRUE(unit.RunningAggregators().empty());
  // Without a rule, "Aggregator" writes go on to the inputs.
  EXPECT_TRUE(unit.WriteStep(model::GoWrite{"Aggregator", {{"m", "0"}}}));
  auto b = Batch({{"flow", "1"}});
  // Without a rule the very same pointer comes back.
  EXPECT_EQ(unit.ReadStep(b), b);
}

TEST_F(AggregatorUnitTest, ResultsGoToTheWriteResultBus) {
  // No publisher is passed, so results must arrive on the event bus.
  AggregatorUnit unit(cache_);
  unit.SetTask({{"max", {{"peak", "p", "max"}}}});
  testsupport::BusTap<model::GoWriteResult> results(eventbus::SubscribeWriteResult);
  EXPECT_FALSE(unit.WriteStep(model::GoWrite{"Aggregator", {{"peak", "7.5"}}}));
  auto r = results.Next(10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (model::GoWriteResult{"peak", "7.5", true}));
}

class ThrowingRule : public IAggregator {
 public:
  void ApplyRead(model::Records& records, RunningValues&) override {
    if (!records.empty() && records[0].Val == "boom") throw std::runtime_error("rule failed");
    records.push_back({"thrown-ok", model::QUALITY_GOOD, "1", 1});
  }
  void SetTask(const std::vector<leftdb::aggregatorSets::AggregatorSet>&) override {}
};

TEST_F(AggregatorUnitTest, FailingBatchIsRecordedAndTheStageGoesOn) {
  Add("zz-throwing", [] { return std::make_unique<ThrowingRule>(); });
  AggregatorUnit unit(cache_, results_.Publisher());
  unit.SetTask({{"zz-throwing", {}}});
  // Removed once the unit holds its rule object, so the registry is left as it was for other
  // tests.
  AggregatorProviders().Remove("zz-throwing");
  auto bad = Batch({{"x", "boom"}});
  auto first = unit.ReadStep(bad);
  ASSERT_TRUE(first);
  // The rule threw on "boom", so the original batch is passed on without the appended record.
  EXPECT_EQ(*first, *bad);  // passed on without aggregates
  auto second = unit.ReadStep(Batch({{"x", "fine"}}));
  ASSERT_TRUE(second);
  // The reading plus "thrown-ok" shows the rule still runs after the earlier failure.
  EXPECT_EQ(second->size(), 2u);
  std::ifstream f(dir_ / "fatal.log");
  std::stringstream ss;
  ss << f.rdbuf();
  // The thrown message was written to the fatal log by RunGuarded.
  EXPECT_NE(ss.str().find("rule failed"), std::string::npos) << ss.str();
}

}  // namespace
}  // namespace left::aggregator::aggregatorUnit
