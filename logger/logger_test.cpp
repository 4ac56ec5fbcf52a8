/*
 * Tests the logger's rendered line and caller place, threshold filtering and line-feed handling,
 * LOG_LEVEL parsing, the layout parser on placeholders and stray '%', the Sprintf verbs and float
 * formatters, and the line counter. Loggers write to an ostringstream so each test reads back
 * exactly what was written.
 */
#include "logger/logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>

namespace logger {
namespace {

TEST(LoggerTest, LineFormatAndCallerPlace) {
  std::ostringstream out;
  Logger log("WriteUnit", &out, DEBUG);
  // The Warningf call must sit on the next line: the test expects FormatLoc's default argument to
  // capture the caller's line, not one inside the logger.
  int line = __LINE__ + 1;
  log.Warningf("tag %s value %d", "t1", 42);
  // Matches the whole output, which is the gateway layout with the base file name and exactly one
  // trailing line feed.
  std::regex re(R"(^\[\d\d:\d\d:\d\d WARNING WriteUnit logger_test\.cpp:(\d+)\] tag t1 value 42\n$)");
  std::smatch m;
  std::string s = out.str();
  ASSERT_TRUE(std::regex_match(s, m, re)) << s;
  EXPECT_EQ(std::stoi(m[1]), line);
}

TEST(LoggerTest, ThresholdsAndLineFeeds) {
  struct Case {
    LogLevel threshold;
    LogLevel level;
    bool written;
  } cases[] = {{INFO, ERROR, true}, {INFO, DEBUG, false}, {ERROR, WARNING, false}, {DEBUG, DEBUG, true}, {WARNING, WARNING, true}};
  for (const auto& c : cases) {
    std::ostringstream out;
    Logger log("m", &out, c.threshold);
    log.Write(c.level, "x", std::source_location::current());
    EXPECT_EQ(!out.str().empty(), c.written) << c.threshold << " " << c.level;
  }
  std::ostringstream out;
  Logger log("m", &out, DEBUG);
  log.Info("ends with feed\n");
  log.Println("println");
  std::string s = out.str();
  // The first message keeps its own feed and the next line's '[' follows directly; finding no
  // "\n\n" anywhere shows no feed was doubled.
  EXPECT_NE(s.find("ends with feed\n["), std::string::npos) << s;
  EXPECT_NE(s.find("INFO m logger_test.cpp"), std::string::npos);
  EXPECT_EQ(s.back(), '\n');
  EXPECT_EQ(s.find("\n\n"), std::string::npos);
}

TEST(LoggerTest, LevelFromEnvironment) {
  struct Case {
    const char* value;
    LogLevel want;
  } cases[] = {{"WARN", WARNING}, {"warn", WARNING}, {"WaRn", WARNING}, {"WARNING", DEBUG}, {"info", INFO},
               {"ERROR", ERROR},  {"DEBUG", DEBUG},  {"", DEBUG},        {nullptr, DEBUG}};
  for (const auto& c : cases) {
    if (c.value) setenv("LOG_LEVEL", c.value, 1);
    else unsetenv("LOG_LEVEL");
    EXPECT_EQ(GetLogLevel(), c.want) << (c.value ? c.value : "(unset)");
  }
  // Leaves the variable unset so later tests and loggers in the process see the default.
  unsetenv("LOG_LEVEL");
}

TEST(LoggerTest, FormatParser) {
  Info info;
  info.Id = 7;
  info.Time = "09:05:03";
  info.Module = "mod";
  info.Level = DEBUG;
  info.Line = 12;
  info.Filename = "a.cpp";
  info.Message = "hello";
  EXPECT_EQ(RenderLine(ParseFormat("%{lvl} %{message}"), info), "DEB hello");
  // Nine characters, under the ten ParseFormat needs, so the default layout is used.
  EXPECT_EQ(RenderLine(ParseFormat("123456789"), info), "#7 09:05:03 a.cpp:12 ▶ DEB hello");
  EXPECT_EQ(RenderLine(ParseFormat("%{unknown} x %{message}"), info), " x hello");
  // A '%' followed by a space is text, so only %{message} is replaced.
  EXPECT_EQ(RenderLine(ParseFormat("100% 5%{message}!"), info), "100% 5hello!");
  EXPECT_EQ(RenderLine(ParseFormat("%1 %{module}:%{file}:%{line}"), info), "%1 mod:a.cpp:12");
}

TEST(SprintfTest, Verbs) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%s|%d|%v", "a", 5, 7), "a|5|7"},
      {Sprintf("%f", 1.5), "1.500000"},
      {Sprintf("%v %v %v", 1500000.0, 123456.0, 25.0), "1.5e+06 123456 25"},
      {Sprintf("%v %v", 0.0001, 0.00001), "0.0001 1e-05"},
      {Sprintf("%t %v", true, false), "true false"},
      {Sprintf("% x", Bytes{"\x01\xab\x10"}), "01 ab 10"},
      {Sprintf("%02x", 10), "0a"},
      {Sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Sprintf("%.2f", 3.14159), "3.14"},
      {Sprintf("%d%%", 50), "50%"},
      {Sprintf("%s %s", "only"), "only %!s(MISSING)"},
      {Sprintf("%s", "a", "extra"), "a"},
      {Sprintf("%q", "a\"b"), "\"a\\\"b\""},
      {Sprintf("%v", 0.1f), "0.1"},
      {Sprintf("%v", std::string("x%dy")), "x%dy"},
  };
  // A missing argument shows as "%!s(MISSING)", and an extra one is dropped.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // For 1e21 the plain form writes out all the digits, where the JSON form switches to an
  // exponent.
  EXPECT_EQ(FormatFloatPlain(1e21), "1000000000000000000000");
  EXPECT_EQ(FormatFloatJSON(1e21), "1e+21");
  EXPECT_EQ(FormatFloatJSON(0.0000001), "1e-7");
  EXPECT_EQ(FormatFloatJSON(9600), "9600");
  EXPECT_EQ(FormatFloatJSON(1.5), "1.5");
}

// Only the step between two calls is checked, because other tests in the process also take
// numbers.
TEST(LoggerTest, SequenceNumbersIncrease) {
  uint64_t a = NextLineNumber();
  uint64_t b = NextLineNumber();
  EXPECT_EQ(b, a + 1);
}

}  // namespace
}  // namespace logger
