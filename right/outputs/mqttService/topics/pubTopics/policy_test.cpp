/*
 * Table-driven tests for the record filter, the real-time policy decoder and its fallback, the
 * clock-mode firing time, and the history pause. Each case runs under SCOPED_TRACE with its name
 * or input, so a failure names the case. Every filter case starts from a fresh LastRecords
 * preloaded with that case's earlier records. Ids flattens the passing records into a comma list
 * for comparison.
 */
#include "right/outputs/mqttService/topics/pubTopics/policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "right/outputs/mqttService/topics/pubTopics/filter.h"

namespace right::outputs::mqttService::topics::pubTopics {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono;
using Names = std::vector<std::string>;

// Records below are brace-initialised as {Id, Status, Val, Timestamp}. G is the Good quality, and
// B must differ from it for the statusGood cases to hold.
constexpr uint8_t G = model::QUALITY_GOOD;
constexpr uint8_t B = 0x00;

// Ids of the records that pass.
std::string Ids(const model::Records& rs) {
  std::string s;
  // Commas go only between ids, so a batch where nothing passes gives the empty string.
  for (const auto& r : rs) s += (s.empty() ? "" : ",") + r.Id;
  return s;
}

TEST(Filter, CaseTable) {
  // Each case: the last records held before, the filters, the records, what
  // passes.
  const struct {
    const char* name;
    // These records are Put into the memory before Filter runs.
    model::Records before;
    Names filters;
    model::Records in;
    // The expected Ids of the passing records. In "all three", a passes every rule. b fails
    // timestampChanged because its timestamp stays 1, and c fails statusGood. In "repeated tag",
    // the second record repeats the text "1" and is dropped, so "a,a" remains.
    const char* pass;
  } cases[] = {
      {"no filter: all", {}, {}, {{"a", B, "1", 1}, {"b", G, "2", 2}}, "a,b"},
      {"statusGood", {}, {"statusGood"}, {{"a", B, "1", 1}, {"b", G, "2", 2}}, "b"},
      {"unknown names are ignored", {}, {"statusGood", "bogus"}, {{"a", B, "1", 1}, {"b", G, "2", 2}}, "b"},
      {"only unknown names: all", {}, {"bogus"}, {{"a", B, "1", 1}}, "a"},
      {"valueChanged, first sight", {}, {"valueChanged"}, {{"a", G, "1", 1}}, "a"},
      {"valueChanged, same text", {{"a", G, "1", 1}}, {"valueChanged"}, {{"a", G, "1", 9}}, ""},
      {"valueChanged, new text", {{"a", G, "1", 1}}, {"valueChanged"}, {{"a", G, "2", 1}}, "a"},
      {"valueChanged, became Good", {{"a", B, "1", 1}}, {"valueChanged"}, {{"a", G, "1", 1}}, "a"},
      {"valueChanged, went bad same text", {{"a", G, "1", 1}}, {"valueChanged"}, {{"a", B, "1", 2}}, ""},
      {"valueChanged, went bad new text", {{"a", G, "1", 1}}, {"valueChanged"}, {{"a", B, "0", 2}}, "a"},
      {"timestampChanged, same", {{"a", G, "1", 1}}, {"timestampChanged"}, {{"a", G, "2", 1}}, ""},
      {"timestampChanged, new", {{"a", G, "1", 1}}, {"timestampChanged"}, {{"a", G, "1", 2}}, "a"},
      {"all three", {{"a", G, "1", 1}, {"b", G, "1", 1}}, {"statusGood", "valueChanged", "timestampChanged"},
       {{"a", G, "2", 2}, {"b", G, "2", 1}, {"c", B, "1", 1}}, "a"},
      {"repeated tag in one batch", {}, {"valueChanged"}, {{"a", G, "1", 1}, {"a", G, "1", 2}, {"a", G, "2", 3}}, "a,a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LastRecords last;
    for (const auto& r : c.before) last.Put(r);
    // c.in is copied here, because Filter takes its records by value.
    EXPECT_EQ(Ids(Filter(c.in, c.filters, last)), c.pass);
  }
}

TEST(Filter, RemembersEveryRecordButOnlyWithFilters) {
  LastRecords last;
  // With no filter names, the memory is left empty.
  Filter({{"a", G, "1", 1}}, {}, last);
  EXPECT_EQ(last.Size(), 0u);
  // A record stopped by statusGood is still remembered for valueChanged.
  Filter({{"a", B, "5", 1}}, {"statusGood", "valueChanged"}, last);
  model::GoRecord r;
  // The record stopped by statusGood was still stored, with status B and text "5".
  ASSERT_TRUE(last.Get("a", r));
  EXPECT_EQ(r.Val, "5");
  // The held record was B and this one is G with the same text, so it passes as "became Good".
  // Repeating the same record then passes nothing.
  EXPECT_EQ(Ids(Filter({{"a", G, "5", 2}}, {"valueChanged"}, last)), "a");  // became Good
  EXPECT_EQ(Ids(Filter({{"a", G, "5", 3}}, {"valueChanged"}, last)), "");
}

TEST(Filter, EachTopicHasItsOwnMemory) {
  LastRecords topic1, topic2;
  // The same record is a first sight in each memory, and the later change is seen by each topic on
  // its own.
  EXPECT_EQ(Ids(Filter({{"t", G, "1", 1}}, {"valueChanged"}, topic1)), "t");
  EXPECT_EQ(Ids(Filter({{"t", G, "1", 1}}, {"valueChanged"}, topic2)), "t");
  EXPECT_EQ(Ids(Filter({{"t", G, "2", 2}}, {"valueChanged"}, topic1)), "t");
  EXPECT_EQ(Ids(Filter({{"t", G, "2", 2}}, {"valueChanged"}, topic2)), "t");
}

TEST(RealTimePolicy, Decoding) {
  const struct {
    const char* text;
    bool ok;
    // Fields in the order PublishType, Freq, ClockFreq, Filter. In the failing cases that have a
    // clockFreq, the value still decodes alongside the error.
    RealTimePolicy want;
  } cases[] = {
      {R"({"publishType":"timer","freq":5,"filter":["statusGood"]})", true, {"timer", 5, 0, {"statusGood"}}},
      {R"({"PUBLISHTYPE":"clock","ClockFreq":60,"other":1})", true, {"clock", 0, 60, {}}},
      {R"({"publishType":"collection","filter":[]})", true, {"collection", 0, 0, {}}},
      {R"({"freq":null,"filter":null})", true, {}},
      {"{}", true, {}},
      {"null", true, {}},
      {R"({"freq":-1,"clockFreq":30})", false, {"", 0, 30, {}}},
      {R"({"freq":1.5})", false, {}},
      {R"({"freq":"5"})", false, {}},
      {R"({"freq":1e30})", false, {}},
      {R"({"filter":"statusGood"})", false, {}},
      {R"({"filter":["statusGood", 1]})", false, {}},
      {R"({"publishType":1,"clockFreq":15})", false, {"", 0, 15, {}}},
      {"not json", false, {}},
      {"", false, {}},
      {"[1]", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    RealTimePolicy p;
    std::string err;
    EXPECT_EQ(ParseRealTimePolicy(c.text, p, &err), c.ok);
    // An error text is written exactly when decoding fails.
    EXPECT_EQ(err.empty(), c.ok);
    EXPECT_EQ(p, c.want);
  }
  // A "freq" nested 100,000 levels deep: a clear error, no stack overflow.
  RealTimePolicy p;
  std::string err;
  EXPECT_FALSE(ParseRealTimePolicy(R"({"freq":)" + std::string(100000, '[') + std::string(100000, ']') + "}", p, &err));
  // The depth limit comes from utils::jsonparse and surfaces as the parse error.
  EXPECT_NE(err.find("nesting deeper than 128 levels"), std::string::npos) << err.substr(0, 500);
  // A value of the wrong type is quoted in the error only in part.
  EXPECT_FALSE(ParseRealTimePolicy(R"({"freq":")" + std::string(5000, 'x') + R"("})", p, &err));
  // A 5000-character wrong-type value must not be copied whole into the error.
  EXPECT_LT(err.size(), 400u) << err;
  RealTimePolicy decoded{"", 3, 30, {}};
  // The fallback keeps ClockFreq 30 and replaces Freq 3 with 10.
  EXPECT_EQ(FallbackPolicy(decoded), (RealTimePolicy{"timer", 10, 30, {"statusGood"}}));
}

system_clock::time_point Utc(int64_t unix_s, int64_t ms = 0) {
  // Builds a system_clock time from Unix seconds plus milliseconds.
  return system_clock::time_point(seconds(unix_s)) + milliseconds(ms);
}

TEST(NextClockTime, BoundariesFromYearOne) {
  // 2024-05-01 12:00:00 UTC.
  const int64_t noon = 1714564800;
  const struct {
    system_clock::time_point now;
    uint64_t period;
    // The day case lands on noon plus 12 h because the year-one offset is a whole number of days.
    // A period of 7 s does not divide that offset, which shifts its boundaries against the Unix
    // epoch.
    system_clock::time_point want;
  } cases[] = {
      {Utc(noon, 1), 60, Utc(noon + 60)},
      {Utc(noon + 59, 999), 60, Utc(noon + 60)},
      {Utc(noon), 60, Utc(noon + 60)},  // on a boundary: the next one
      {Utc(noon + 1234), 3600, Utc(noon + 3600)},
      {Utc(noon, 500), 0, Utc(noon + 1)},  // 0 counts as 1
      {Utc(noon, 500), 1, Utc(noon + 1)},
      {Utc(noon + 7), 10, Utc(noon + 10)},
      {Utc(noon + 3), 86400, Utc(noon + 12 * 3600)},  // midnight UTC
      // 7 s does not divide a day: multiples of 7 s counted from year one.
      {Utc(0), 7, Utc(3)},  // 62135596800 % 7 == 4
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextClockTime(c.now, c.period), c.want)
        << duration_cast<milliseconds>(c.now.time_since_epoch()).count() << " p=" << c.period;
  }
}

TEST(HistoryPause, FromConfig) {
  const struct {
    const char* config;
    int64_t ms;
  } cases[] = {
      {"", 100},          {"{}", 100},          {"not json", 100},  {R"({"freq":"5"})", 100}, {R"({"freq":250})", 250},
      {R"({"freq":2.9})", 2}, {R"({"freq":0})", 0}, {R"({"freq":-5})", 0}, {"[1]", 100},          {R"({"FREQ":5})", 100},
  };
  // The FREQ case expects 100 because this lookup is case-sensitive.
  for (const auto& c : cases) EXPECT_EQ(HistoryPause(c.config).count(), c.ms) << c.config;
}

}  // namespace
}  // namespace right::outputs::mqttService::topics::pubTopics
