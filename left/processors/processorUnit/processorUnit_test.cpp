/*
 * Tests the processor stage along the path start-up takes: Configure asks AcquireSets for every
 * FilterProvider key and passes each value it gets to SetTask. The tests cover an empty rate table
 * that leaves no processor and prints nothing, an unknown processor key that is logged, and one
 * rate rule that scales reads, writes and successful write results while tags without a rule pass
 * as they are.
 */
#include "left/processors/processorUnit/processorUnit.h"

#include <gtest/gtest.h>

#include "left/leftdb/processorsSets/processorsDB/processorsDB.h"
#include "left/leftdb/processorsSets/processorsSets.h"
#include "tests/support/configdb.h"

namespace left::processors::processorUnit {
namespace {

// Configures the unit the way start-up does: every provider key whose
// reader gives a value.
void Configure(ProcessorUnit& unit, utils::sqldb::DB& db) {
  for (const auto& key : leftdb::processorsSets::FilterProvider().Keys()) {
    std::any v;
    std::string err;
    if (leftdb::processorsSets::processorsDB::AcquireSets(db, key, v, &err) && v.has_value()) unit.SetTask(key, v);
  }
}

class ProcessorUnitTest : public testing::Test {
 protected:
  // Builds c.db from the shared schema plus the test's rows and opens it read-only; a failed build
  // fails the test through EXPECT_TRUE.
  std::shared_ptr<utils::sqldb::DB> Open(const std::string& sql) {
    std::string err;
    EXPECT_TRUE(testsupport::BuildConfigDb(dir_ / "c.db", {testsupport::SchemaSQL(), sql}, &err)) << err;
    return utils::sqldb::DB::OpenReadOnly(dir_ / "c.db");
  }
  testsupport::TempDir dir_;
};

TEST_F(ProcessorUnitTest, EmptyRateTableLeavesTheStageOutSilently) {
  auto db = Open("INSERT INTO left_inputTag VALUES('a','d','a','','AI');");
  ProcessorUnit unit;
  testing::internal::CaptureStdout();
  // The rate reader returns an empty vector, RateFilter::SetTask refuses it, and
  // ProcessorUnit::SetTask drops it without printing.
  Configure(unit, *db);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(unit.RunningProcessors().empty());
  // Without processors a batch passes as the very same list.
  auto batch = model::MakeRecords({{"a", model::QUALITY_GOOD, "1", 1}});
  // With no processor, ReadStep returns the same shared pointer, not a copy.
  EXPECT_EQ(unit.ReadStep(batch), batch);
}

TEST_F(ProcessorUnitTest, UnknownProcessorKeyIsLogged) {
  ProcessorUnit unit;
  testing::internal::CaptureStdout();
  // No creator is registered under "filter_Bits" here, so the lookup fails before the value 1 is
  // ever examined.
  unit.SetTask("filter_Bits", std::any(1));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("ERROR processor"), std::string::npos);
  EXPECT_NE(out.find("processor plugin [filter_Bits] not found in packages"), std::string::npos) << out;
  EXPECT_TRUE(unit.RunningProcessors().empty());
}

TEST_F(ProcessorUnitTest, ReadWriteAndResultPaths) {
  auto db = Open(
      "INSERT INTO left_inputTag VALUES('t','d','t','','AI'),('u','d','u','','AO');"
      "INSERT INTO left_middleware_rate VALUES('t',0.1,-40);");
  ProcessorUnit unit;
  Configure(unit, *db);
  ASSERT_EQ(unit.RunningProcessors().size(), 1u);

  // Tag t reads raw 650 + 10i and expects 25 + i, e.g. for i = 3, 680 * 0.1 - 40 = 28; tag u has
  // no rule and keeps "650".
  for (int i = 0; i < 20; ++i) {
    auto got = unit.ReadStep(model::MakeRecords(
        {{"t", model::QUALITY_GOOD, std::to_string(650 + i * 10), i}, {"u", model::QUALITY_GOOD, "650", i}}));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (model::Records{{"t", model::QUALITY_GOOD, std::to_string(25 + i), i},
                                    {"u", model::QUALITY_GOOD, "650", i}}));
  }

  // The write inverts t: (25 - (-40)) / 0.1 = 650; u has no rule, so its "25" passes unchanged.
  model::GoWrite w{"modbus", {{"t", "25"}, {"u", "25"}}};
  ASSERT_TRUE(unit.WriteStep(w));
  EXPECT_EQ(w, (model::GoWrite{"modbus", {{"t", "650"}, {"u", "25"}}}));

  // Only the result with status true is scaled, 650 * 0.1 - 40 = 25; the failed one keeps its raw
  // "650".
  std::vector<model::GoWriteResult> res{{"t", "650", true}, {"t", "650", false}};
  unit.WriteResultProcess(res);
  EXPECT_EQ(res, (std::vector<model::GoWriteResult>{{"t", "25", true}, {"t", "650", false}}));

}

}  // namespace
}  // namespace left::processors::processorUnit
