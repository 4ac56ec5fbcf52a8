#include "seriescache/diag.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "seriescache/test_util.h"

namespace seriescache::diag {
namespace {

using namespace std::chrono_literals;
using Clock = RateLimited::Clock;

// The store's line without its time stamp.
std::string Text(const std::string& line) {
  static const std::regex stamp(R"(^err: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  return std::regex_replace(line, stamp, "err: ");
}

// A burst of lines of one kind gives one line; the first one after the
// period names how many were left out; console lines the same, unstamped.
TEST(DiagRateLimitedTest, OneLineAPeriodWithTheCountLeftOut) {
  testing::DiagLines lines;
  Clock::time_point now{};
  RateLimited limited(10s, [&] { return now; });
  const std::chrono::milliseconds at[] = {0ms, 1ms, 5000ms, 9999ms, 10000ms, 10001ms, 30000ms, 30001ms};
  int n = 0;
  for (auto t : at) {
    now = Clock::time_point(t);
    limited.Log({"push record occur error", "write record: No space left on device", std::to_string(n++)});
  }
  EXPECT_EQ(limited.Held(), 1u);
  RateLimited console(10s, [&] { return now; });
  console.Console({"zip cache file occur error", "a"});
  console.Console({"zip cache file occur error", "b"});
  now += 10s;
  console.Console({"zip cache file occur error", "c"});
  std::vector<std::string> got;
  for (const auto& l : lines.Lines()) got.push_back(Text(l));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "err: push record occur error write record: No space left on device 0",
                     "err: push record occur error write record: No space left on device 4 (3 more not logged)",
                     "err: push record occur error write record: No space left on device 6 (1 more not logged)",
                     "out: zip cache file occur error a",
                     "out: zip cache file occur error c (1 more not logged)",
                 }));
}

}  // namespace
}  // namespace seriescache::diag
