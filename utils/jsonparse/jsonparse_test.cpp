/*
 * Tests the depth limit and error-line helpers. It checks TooDeepAt offsets for nested,
 * string-hidden and repeated brackets. It checks that Parse throws or returns a discarded value
 * and that Accept refuses too-deep text. It also checks that Cut and Shown trim on character
 * boundaries.
 */
#include "utils/jsonparse/jsonparse.h"

#include <gtest/gtest.h>

#include <string>

namespace utils::jsonparse {
namespace {

// Nested(3) gives "[[[]]]".
std::string Nested(std::size_t levels, char open = '[', char close = ']') {
  return std::string(levels, open) + std::string(levels, close);
}

TEST(JsonParse, DepthLimit) {
  const struct {
    std::string text;
    std::size_t at;
  } cases[] = {
      {Nested(kMaxDepth), 0},
      {Nested(kMaxDepth + 1), kMaxDepth + 1},
      {"{\"a\":" + Nested(kMaxDepth - 1) + "}", 0},
      {"{\"a\":" + Nested(kMaxDepth) + "}", 6 + kMaxDepth - 1},
      // Brackets inside strings, escaped quotes included, do not count.
      {"[\"" + std::string(500, '[') + "\\\"" + std::string(500, '{') + "\"]", 0},
      // Levels that close again do not add up.
      {Nested(100) + Nested(100), 0},
      {"not json at all", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(TooDeepAt(c.text), c.at) << c.text.substr(0, 40);
}

TEST(JsonParse, TooDeepIsAParseError) {
  // 100000 levels would run a recursive walk out of stack; Parse refuses the text before nlohmann
  // parses it.
  const std::string deep = "{\"message\":" + Nested(100000) + "}";
  try {
    (void)Parse(deep);
    FAIL() << "no error";
  } catch (const nlohmann::json::parse_error& e) {
    EXPECT_NE(std::string(e.what()).find("nesting deeper than 128 levels"), std::string::npos) << e.what();
  }
  EXPECT_THROW((void)Parse<nlohmann::ordered_json>(deep), nlohmann::ordered_json::parse_error);
  EXPECT_TRUE(Parse(deep, false).is_discarded());
  EXPECT_FALSE(Accept(deep));
  // Within the limit nothing changes.
  EXPECT_EQ(Parse(R"({"a":[1,{"b":"]]]"}]})")["a"][1]["b"], "]]]");
  // Text within the depth limit still fails on nlohmann's own syntax check.
  EXPECT_TRUE(Parse("{", false).is_discarded());
  EXPECT_THROW((void)Parse("{"), nlohmann::json::parse_error);
  EXPECT_TRUE(Accept(Nested(kMaxDepth)));
}

TEST(JsonParse, CutForErrorLines) {
  EXPECT_EQ(Cut("short"), "short");
  EXPECT_EQ(Cut(std::string(300, 'a')), std::string(256, 'a') + "...");
  // "温" is three bytes: never split.
  std::string chinese;
  for (int i = 0; i < 100; ++i) chinese += "温";
  // Each "温" is bytes 0–2, 3–5, 6–8 and so on; byte 10 is a continuation byte, so the cut backs
  // off to 9 and keeps three characters.
  EXPECT_EQ(Cut(chinese, 10), "温温温...");
  // The dump is 128 '[' then 128 ']' with no spaces, so 8 bytes are all '['.
  EXPECT_EQ(Shown(nlohmann::json::parse(Nested(kMaxDepth)), 8), "[[[[[[[[...");
}

}  // namespace
}  // namespace utils::jsonparse
