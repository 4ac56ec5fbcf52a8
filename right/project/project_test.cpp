/*
 * Checks Start and getKeeper against a fixture database built fresh for each run. RunStart presets
 * a real cache to 5 decimals, captures stdout, and returns the cache's format string, its rules
 * and the console output. A format of "%.5f" therefore means Start returned before SetCacheParam,
 * and the rule count shows whether getKeeper ran.
 */
#include "right/project/project.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "leftcache/cache/cache.h"
#include "leftcache/structure/structure.h"
#include "tests/support/configdb.h"

namespace right::project {
namespace {

using ::testing::HasSubstr;

struct Result {
  std::string format;
  leftcache::KeepMap rules;
  std::string out;
};

// Runs Start on a fixture database against a cache preset to 5 decimals, so
// that "defaults kept" shows as the preset left alone.
Result RunStart(const std::vector<std::string>& sql, bool with_schema = true) {
  testsupport::TempDir dir;
  std::vector<std::string> texts;
  if (with_schema) texts.push_back(testsupport::SchemaSQL());
  texts.insert(texts.end(), sql.begin(), sql.end());
  EXPECT_TRUE(testsupport::BuildConfigDb(dir / "t.db", texts));
  auto db = utils::sqldb::DB::OpenReadOnly(dir / "t.db");
  leftcache::structure::StructureManager registry;
  leftcache::cache::CacheManager cache(registry, leftcache::cache::Publisher{});
  // Presetting 5 decimals lets "cache untouched" be told apart from a precision of 0, which would
  // show as "%.0f".
  cache.SetCacheParam(5, {});
  ::testing::internal::CaptureStdout();
  Start(std::stop_token{}, db, cache);
  Result r;
  r.out = ::testing::internal::GetCapturedStdout();
  r.format = cache.Format();
  r.rules = cache.Rules();
  return r;
}

const char* kRule = "INSERT INTO left_handler_keeper VALUES ('d.t', 1, '0', 0)";

// Doubles each single quote so the JSON stays one SQL string literal; for example a'b becomes
// a''b.
std::string Config(const std::string& json) {
  std::string q;
  for (char c : json) {
    q += c;
    if (c == '\'') q += '\'';
  }
  return "INSERT INTO Gw (id, config) VALUES (1, '" + q + "')";
}

// The expected formats show the low-byte cut and the cache's own limit together: 259 becomes 3
// ("%.3f"), 6 is applied, while 7 and 255 leave the 5-decimal preset in place. A missing or null
// key gives 0.
TEST(GwConfig, PrecisionTable) {
  struct Case {
    std::string config;
    std::string want_format;  // "%.5f" = left alone
    bool want_rules;
    std::string want_line;  // empty: nothing printed
  } cases[] = {
      {"{}", "%.0f", true, ""},
      {"{\"precision\":7}", "%.5f", true, ""},
      {"{\"precision\":255}", "%.5f", true, ""},
      {"{\"precision\":259}", "%.3f", true, ""},
      {"{\"precision\":2,\"other\":[1]}", "%.2f", true, ""},
      {"{\"PRECISION\":4}", "%.4f", true, ""},
      {"{\"precision\":null}", "%.0f", true, ""},
      {"null", "%.0f", true, ""},
      {"{\"precision\":6}", "%.6f", true, ""},
      {"-1", "%.5f", false, "查询Gw中的config解析出错:-1\n"},
      {"{\"precision\":-1}", "%.5f", false, "查询Gw中的config解析出错:{\"precision\":-1}\n"},
      {"{\"precision\":\"3\"}", "%.5f", false, "查询Gw中的config解析出错:{\"precision\":\"3\"}\n"},
      {"{\"precision\":3.0}", "%.5f", false, "查询Gw中的config解析出错:{\"precision\":3.0}\n"},
      {"{\"precision\":1e2}", "%.5f", false, "查询Gw中的config解析出错:{\"precision\":1e2}\n"},
      {"[]", "%.5f", false, "查询Gw中的config解析出错:[]\n"},
      {"3", "%.5f", false, "查询Gw中的config解析出错:3\n"},
      {"{\"precision\":2", "%.5f", false, "查询Gw中的config解析出错:{\"precision\":2\n"},
  };
  // Every case also inserts kRule, so a rule count of 0 shows that getKeeper was never reached
  // because the config was rejected.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    Result r = RunStart({Config(c.config), kRule});
    EXPECT_EQ(r.format, c.want_format);
    EXPECT_EQ(r.rules.size(), c.want_rules ? 1u : 0u);
    EXPECT_EQ(r.out, c.want_line);
  }
}

// Each case ends the same way: the preset stays, there are no rules, and one console line names
// the cause. Without the schema, the Gw query fails with SQLite's own "no such table" wording.
TEST(GwConfig, MissingOrEmpty) {
  struct Case {
    const char* name;
    std::vector<std::string> sql;
    bool with_schema;
    std::string want_line;
  } cases[] = {
      {"NULL config", {"INSERT INTO Gw (id, config) VALUES (1, NULL)", kRule}, true, "查询Gw中的config字段为空\n"},
      {"empty config", {"INSERT INTO Gw (id, config) VALUES (1, '')", kRule}, true, "查询Gw中的config字段为空\n"},
      {"no row", {kRule}, true, "查询Gw表的config字段失败sql: no rows in result set\n"},
      {"no table", {}, false, "查询Gw表的config字段失败no such table: Gw\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = RunStart(c.sql, c.with_schema);
    EXPECT_EQ(r.format, "%.5f");
    EXPECT_TRUE(r.rules.empty());
    EXPECT_EQ(r.out, c.want_line);
  }
}

// Only the first Gw row is read, so the unparsable second row neither changes the result nor
// prints anything.
TEST(GwConfig, OnlyTheFirstRowCounts) {
  Result r = RunStart({Config("{\"precision\":1}"), "INSERT INTO Gw (id, config) VALUES (2, 'bad')"});
  EXPECT_EQ(r.format, "%.1f");
  EXPECT_EQ(r.out, "");
}

// Traced through getKeeper: 'a' is first (last 1, default '1', good 0) and is then replaced by
// (0,'9',1), giving KeepConf{good true, last false, "9"}. 'b' converts the texts 'true' and 'F' to
// booleans. The NULL id, the bool value 2 and the NULL default are each skipped, and each prints
// its own error.
TEST(Keeper, RowsLaterWinsAndBadRowsSkipped) {
  Result r = RunStart({Config("{\"precision\":2}"),
                  "INSERT INTO left_handler_keeper VALUES ('a', 1, '1', 0)",
                  "INSERT INTO left_handler_keeper VALUES ('b', 'true', 'x', 'F')",
                  "INSERT INTO left_handler_keeper VALUES ('a', 0, '9', 1)",
                  "INSERT INTO left_handler_keeper VALUES (NULL, 0, '9', 1)",
                  "INSERT INTO left_handler_keeper VALUES ('c', 2, '9', 1)",
                  "INSERT INTO left_handler_keeper VALUES ('d', 0, NULL, 1)"});
  EXPECT_EQ(r.format, "%.2f");
  ASSERT_EQ(r.rules.size(), 2u);
  EXPECT_EQ(r.rules["a"], (leftcache::KeepConf{true, false, "9"}));
  EXPECT_EQ(r.rules["b"], (leftcache::KeepConf{false, true, "x"}));
  EXPECT_THAT(r.out, HasSubstr("converting NULL to string is unsupported"));
  EXPECT_THAT(r.out, HasSubstr("couldn't convert 2 into type bool"));
}

// Without the schema only Gw exists, so getKeeper fails, yet precision 1 is still applied together
// with an empty rule map.
TEST(Keeper, UnreadableTableStillAppliesPrecision) {
  Result r = RunStart({"CREATE TABLE Gw (id INTEGER, config TEXT)", Config("{\"precision\":1}")}, false);
  EXPECT_EQ(r.format, "%.1f");
  EXPECT_TRUE(r.rules.empty());
  EXPECT_THAT(r.out, HasSubstr("no such table: left_handler_keeper"));
}

}  // namespace
}  // namespace right::project
