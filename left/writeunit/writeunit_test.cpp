/*
 * Runs ConvertWriteItems in a table test against a fresh registry for each case. Each case
 * compares the returned groups exactly and the failed results as a set, and looks for expected
 * warning lines in captured stdout.
 */
#include "left/writeunit/writeunit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "leftcache/structure/structure.h"
#include "tests/support/bustap.h"

namespace left::writeunit {
namespace {

using model::GoWrite;
using model::GoWriteItem;
using model::GoWriteResult;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

// Collects what WriteResultEventBus carries while it lives.
class ResultListener {
 public:
  // Waits for `n` results, then a short while for any extra one.
  std::vector<GoWriteResult> Take(size_t n) {
    // Waiting 100 ms past the expected count lets an unexpected extra result show up as a mismatch
    // rather than pass unseen.
    std::vector<GoWriteResult> out = tap_.Take(n, std::chrono::seconds(30));
    if (auto extra = tap_.Next(std::chrono::milliseconds(100))) out.push_back(*extra);
    return out;
  }

 private:
  testsupport::BusTap<GoWriteResult> tap_{eventbus::SubscribeWriteResult};
};

// Tags of three drivers. The AI, BI and MSI tags are the ones the cases expect to be rejected as
// read-only.
void Register(leftcache::IStructure& s) {
  s.InsertTag({"d.ai", "modbus", "d", model::AI});
  s.InsertTag({"d.bi", "modbus", "d", model::BI});
  s.InsertTag({"d.msi", "modbus", "d", model::MSI});
  s.InsertTag({"d.ao", "modbus", "d", model::AO});
  s.InsertTag({"d.bo", "modbus", "d", model::BO});
  s.InsertTag({"u.av", "User", "u", model::AV});
  s.InsertTag({"a.msv", "Aggregator", "a", model::MSV});
}

TEST(ConvertWriteItems, Table) {
  struct Case {
    const char* name;
    model::WriteItemList items;
    std::vector<GoWrite> want_writes;
    std::vector<GoWriteResult> want_failed;
    std::vector<std::string> want_log;
  } cases[] = {
      {"unknown tag", {{"x.y", "1"}}, {}, {{"x.y", "1", false}},
       {"can't found this tag [x.y] in structure model"}},
      {"read-only tags", {{"d.ai", "1"}, {"d.bi", "0"}, {"d.msi", "2"}}, {},
       {{"d.ai", "1", false}, {"d.bi", "0", false}, {"d.msi", "2", false}},
       {"This tag [d.ai] is not a writable tag", "This tag [d.bi] is not a writable tag"}},
      {"unknown, AI and AO", {{"x.y", "1"}, {"d.ai", "2"}, {"d.ao", "3"}},
       {{"modbus", {{"d.ao", "3"}}}}, {{"x.y", "1", false}, {"d.ai", "2", false}}, {}},
      {"two inputs keep item order",
       {{"d.ao", "1"}, {"u.av", "2"}, {"d.bo", "3"}, {"a.msv", "4"}, {"d.ao", "5"}},
       {{"modbus", {{"d.ao", "1"}, {"d.bo", "3"}, {"d.ao", "5"}}}, {"User", {{"u.av", "2"}}},
        {"Aggregator", {{"a.msv", "4"}}}},
       {}, {}},
      {"all rejected", {{"x.y", "1"}, {"d.msi", "1"}}, {}, {{"x.y", "1", false}, {"d.msi", "1", false}}, {}},
      {"empty list", {}, {}, {}, {}},
  };
  // A new registry and listener per case keep one case's tags and results out of the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    leftcache::structure::StructureManager registry;
    Register(registry);
    ResultListener results;
    ::testing::internal::CaptureStdout();
    auto writes = ConvertWriteItems(c.items, registry);
    std::string out = ::testing::internal::GetCapturedStdout();
    // The comparison is exact and ordered. In the two-input case, modbus gets items 1, 3 and 5 in
    // that order, and then the User and Aggregator groups follow in the order they first appear.
    EXPECT_EQ(writes, c.want_writes);
    // results travel on their own delivery task: compare as a set
    EXPECT_THAT(results.Take(c.want_failed.size()), UnorderedElementsAreArray(c.want_failed));
    // Only substrings are checked, so a case can list fewer lines than are logged, as the
    // read-only case does for d.msi.
    for (const auto& line : c.want_log) EXPECT_THAT(out, HasSubstr(line));
  }
}

}  // namespace
}  // namespace left::writeunit
