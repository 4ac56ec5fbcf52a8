/*
 * Checks the JSON encoding and decoding of the sets. The cases cover sorted keys and escaped
 * characters, null for an empty list or absent config, failure on a non-finite number with the
 * output left unchanged, and the decode outcome for empty, null, object, array, string and
 * malformed texts.
 */
#include "right/sets/sets.h"

#include <gtest/gtest.h>

#include <limits>

namespace right::sets {
namespace {

TEST(SetsJSON, SimpleOutputSetEncodesSortedRowsAndConfigAgain) {
  SimpleOutputSet set;
  set.Task.push_back(Row{{"z", 1}, {"a", "x<y&z"}, {"m", nullptr}, {"r", 1.5}, {"b", true}});
  std::optional<nlohmann::json> cfg;
  std::string err;
  // The decoded integers 4840, 1 and 2 become reals, yet the expected text shows them as 4840, 1
  // and 2. This proves the decode-then-encode round trip keeps their written form.
  ASSERT_TRUE(DecodeJSONObject(R"({"port": 4840, "name": "srv", "ratio": 0.25, "list": [1, 2]})", cfg, &err)) << err;
  set.Config = cfg;
  std::string out;
  ASSERT_TRUE(MarshalSimpleOutputSet(set, out, &err)) << err;
  EXPECT_EQ(out, R"({"task":[{"a":"x\u003cy\u0026z","b":true,"m":null,"r":1.5,"z":1}],)"
                 R"("config":{"list":[1,2],"name":"srv","port":4840,"ratio":0.25}})");
}

TEST(SetsJSON, AbsentListAndMapAreNull) {
  std::string out, err;
  ASSERT_TRUE(MarshalSimpleOutputSet(SimpleOutputSet{}, out, &err));
  EXPECT_EQ(out, R"({"task":null,"config":null})");
  ASSERT_TRUE(MarshalOPCUASet(OPCUASet{}, out, &err));
  EXPECT_EQ(out, R"({"config":null,"task":null})");
}

TEST(SetsJSON, NonFiniteNumberFailsTheEncoding) {
  SimpleOutputSet set;
  set.Task.push_back(Row{{"v", std::numeric_limits<double>::infinity()}});
  // Starting `out` as "kept" proves a failed marshal leaves it as it was.
  std::string out = "kept", err;
  EXPECT_FALSE(MarshalSimpleOutputSet(set, out, &err));
  EXPECT_EQ(err, "json: unsupported value: +Inf");
  EXPECT_EQ(out, "kept");
}

TEST(SetsJSON, DecodeObjectCases) {
  struct Case {
    std::string text;
    bool ok;
    bool has;
    std::string err;
  } cases[] = {
      {"", false, false, "unexpected end of JSON input"},
      {"null", true, false, ""},
      {"{}", true, true, ""},
      {"[1]", false, false, "json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {"\"x\"", false, false, "json: cannot unmarshal string into Go value of type map[string]interface {}"},
      {"{bad", false, false, ""},
  };
  for (const auto& c : cases) {
    std::optional<nlohmann::json> out;
    std::string err;
    EXPECT_EQ(DecodeJSONObject(c.text, out, &err), c.ok) << c.text;
    EXPECT_EQ(out.has_value(), c.has) << c.text;
    // The "{bad" case has no fixed message, because the parser's wording is not pinned. Only its
    // non-emptiness is checked below.
    if (!c.err.empty()) {
      EXPECT_EQ(err, c.err) << c.text;
    }
    if (!c.ok) {
      EXPECT_FALSE(err.empty()) << c.text;
    }
  }
}

}  // namespace
}  // namespace right::sets
