/*
 * Tests the database readers that configure processors: AcquireSets for "filter_Rate", which
 * returns rate rules joined to input tags, its refusal of a key it does not serve and of a
 * database without the tables, and InnerGetFilterBits, which registers the bit sub-tags of one
 * device in a StructureManager. Each test builds a configuration database in its own temporary
 * directory through Open. Logged errors are checked by capturing stdout and searching it for
 * "ERROR LeftDB". A row that cannot be read is expected to be skipped with a logged error while
 * the call as a whole still succeeds.
 */
#include "left/leftdb/processorsSets/processorsSets.h"

#include <gtest/gtest.h>

#include "left/leftdb/processorsSets/bitsSets/bitsSets.h"
#include "left/leftdb/processorsSets/processorsDB/processorsDB.h"
#include "leftcache/structure/structure.h"
#include "tests/support/opendb.h"

namespace left::leftdb::processorsSets {
namespace {

class ProcessorsSetsTest : public testing::Test {
 protected:
  std::shared_ptr<utils::sqldb::DB> Open(const std::vector<std::string>& sql) {
    return testsupport::OpenConfigDb(dir_ / "c.db", sql);
  }
  testsupport::TempDir dir_;
};

TEST_F(ProcessorsSetsTest, RateRulesInQueryOrderBadRowsSkipped) {
  auto db =
      Open({"INSERT INTO left_inputTag VALUES('a','d1','a','',''),('b','d1','b','',''),('c','d1','c','',''),"
            "('e','d1','e','','');"
            "INSERT INTO left_middleware_rate VALUES('a',0.1,-40),('b',NULL,1),('c','x',0),('e',2,0),"
            "('nosuchtag',5,5);"});
  testing::internal::CaptureStdout();
  std::any v;
  std::string err;
  ASSERT_TRUE(processorsDB::AcquireSets(*db, "filter_Rate", v, &err)) << err;
  std::string out = testing::internal::GetCapturedStdout();
  auto rules = std::any_cast<std::vector<model::RateModel>>(v);
  // Of the five rate rows, 'b' (NULL rate) and 'c' (text rate 'x') fail to read and are logged,
  // 'nosuchtag' has no input tag so the join never returns it, and 'a' and 'e' remain in query
  // order.
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].TagId, "a");
  EXPECT_EQ(rules[0].Rate, 0.1f);
  EXPECT_EQ(rules[0].Deviation, -40.0f);
  EXPECT_EQ(rules[1].TagId, "e");
  EXPECT_NE(out.find("ERROR LeftDB"), std::string::npos) << out;
}

TEST_F(ProcessorsSetsTest, UnknownKeyFailedQueryAndEmptyTable) {
  auto db = Open({});
  std::any v;
  std::string err;
  EXPECT_FALSE(processorsDB::AcquireSets(*db, "filter_Bits", v, &err));
  // The refusal sets this exact message with the key in brackets and leaves `v` without a value.
  EXPECT_EQ(err, "not found this [filter_Bits] filter sets in db");
  EXPECT_FALSE(v.has_value());
  // An empty table is a value without error (the processor refuses it).
  testing::internal::CaptureStdout();
  ASSERT_TRUE(processorsDB::AcquireSets(*db, "filter_Rate", v, &err));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(std::any_cast<std::vector<model::RateModel>>(v).empty());
  // A database without the tables fails with the logged error.
  ASSERT_TRUE(testsupport::BuildConfigDb(dir_ / "empty.db", {"CREATE TABLE Gw(id INTEGER);"}));
  auto empty = utils::sqldb::DB::OpenReadOnly(dir_ / "empty.db");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(processorsDB::AcquireSets(*empty, "filter_Rate", v, &err));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("ERROR LeftDB"), std::string::npos);
  // "no such table" is the database's own error text, so the query error itself is what gets
  // logged.
  EXPECT_NE(out.find("no such table"), std::string::npos) << out;
}

TEST_F(ProcessorsSetsTest, BitSubTagsRegisteredForTheDevice) {
  auto db =
      Open({"INSERT INTO left_inputTag VALUES"
            "('w1','dev''1','w1','word','AI'),('w1.0','dev''1','b0','bit 0','bi'),"
            "('w1.1','dev''1','b1','bit 1','BV'),('w1.9','dev''1','b9','bad bits','BI'),"
            "('w1.n','dev''1','bn',NULL,'BI'),('w2','dev2','w2','','AI'),('w2.0','dev2','c0','','BI');"
            "INSERT INTO left_middleware_bits VALUES('w1.0','w1','[0]'),('w1.1','w1','[1,2]'),"
            "('w1.9','w1','[300]'),('w1.n','w1','[3]'),('w2.0','w2','[0]');"});
  leftcache::structure::StructureManager reg;
  testing::internal::CaptureStdout();
  // The device code holds a quote: bound as a parameter, it simply matches.
  bitsSets::InnerGetFilterBits(*db, "modbus", "dev'1", reg);
  std::string out = testing::internal::GetCapturedStdout();
  std::vector<model::TagModel> tags;
  ASSERT_TRUE(reg.GetTagsFromDevice("dev'1", tags)) << out;
  ASSERT_EQ(tags.size(), 2u) << out;
  // The type text 'bi' in lower case comes out as model::BI, just as 'BV' comes out as model::BV.
  EXPECT_EQ(tags[0], (model::TagModel{"w1.0", "modbus", "dev'1", model::BI}));
  EXPECT_EQ(tags[1], (model::TagModel{"w1.1", "modbus", "dev'1", model::BV}));
  // [300] and the NULL description are each logged and skipped.
  int errors = 0;
  // Counts every occurrence of the marker, so a row that logged twice would also change the count.
  for (size_t p = out.find("ERROR LeftDB"); p != std::string::npos; p = out.find("ERROR LeftDB", p + 1)) ++errors;
  EXPECT_EQ(errors, 2) << out;

  leftcache::structure::StructureManager none;
  // A device code that would match every row if spliced into the query text is compared as a plain
  // value, matches no row and registers no device.
  bitsSets::InnerGetFilterBits(*db, "modbus", "' OR '1'='1", none);
  EXPECT_TRUE(none.GetDevices().empty());
}

}  // namespace
}  // namespace left::leftdb::processorsSets
