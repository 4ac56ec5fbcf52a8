#include "logger/ratelimit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace logger {
namespace {

using namespace std::chrono_literals;
using Clock = RateLimited::Clock;

std::vector<std::string> Messages(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line.substr(line.find("] ") + 2));
  return out;
}

// One line a period; the next line written names how many were left out.
TEST(RateLimitedTest, OneLineAPeriodWithTheCountLeftOut) {
  std::ostringstream out;
  Logger log("m", &out, DEBUG);
  Clock::time_point now{};
  RateLimited limited(1s, [&] { return now; });
  const std::chrono::milliseconds at[] = {0ms, 1ms, 500ms, 999ms, 1000ms, 1200ms, 3000ms, 3001ms, 3002ms};
  int n = 0;
  for (auto t : at) {
    now = Clock::time_point(t);
    limited.Errorf(log, "bad frame %d", n++);
  }
  EXPECT_EQ(limited.Held(), 2u);
  EXPECT_EQ(Messages(out.str()), (std::vector<std::string>{"bad frame 0", "bad frame 4 (3 more not logged)",
                                                           "bad frame 6 (1 more not logged)"}));
  // The line keeps the caller's place and level.
  EXPECT_TRUE(std::regex_search(out.str(), std::regex(R"(ERROR m ratelimit_test\.cpp:\d+\] bad frame 0)")))
      << out.str();

  // A level under the threshold is neither written nor counted.
  std::ostringstream quiet;
  Logger warn_only("m", &quiet, WARNING);
  RateLimited other(1s, [&] { return now; });
  other.Write(warn_only, DEBUG, "x", SourceLocation::current());
  other.Warning(warn_only, "w");
  EXPECT_EQ(other.Held(), 0u);
  EXPECT_EQ(Messages(quiet.str()), std::vector<std::string>{"w"});
}

// The end of a burst taken by its owner: only once a period has passed
// since the last line written, and then it counts as a line written.
TEST(RateLimitedTest, HeldLinesTakenOnceThePeriodHasPassed) {
  std::ostringstream out;
  Logger log("m", &out, DEBUG);
  Clock::time_point now{};
  RateLimited limited(1s, [&] { return now; });
  EXPECT_EQ(limited.TakeHeld(), std::optional<uint64_t>(0));
  limited.Error(log, "a");
  now += 100ms;
  limited.Error(log, "b");
  limited.Error(log, "c");
  Clock::duration wait{};
  EXPECT_EQ(limited.TakeHeld(&wait), std::nullopt);
  EXPECT_EQ(wait, 900ms);
  now += 900ms;
  EXPECT_EQ(limited.TakeHeld(&wait), std::optional<uint64_t>(2));
  EXPECT_EQ(limited.Held(), 0u);
  now += 10ms;
  limited.Error(log, "d");  // within a period of the taking
  EXPECT_EQ(limited.TakeHeldNow(), 1u);
  EXPECT_EQ(limited.TakeHeldNow(), 0u);
  EXPECT_EQ(Messages(out.str()), std::vector<std::string>{"a"});
}

// Writers on several threads: every line is either written or counted.
TEST(RateLimitedTest, ConcurrentWritersLoseNoCount) {
  std::ostringstream out;
  Logger log("m", &out, DEBUG);
  std::atomic<int64_t> ticks{0};
  // each call moves the clock on by 1 ms: about one line in a thousand goes out
  RateLimited limited(1s, [&] { return Clock::time_point(std::chrono::milliseconds(ticks.fetch_add(1))); });
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) limited.Warning(log, "flood");
    });
  for (auto& t : ts) t.join();
  uint64_t total = limited.Held();
  const auto lines = Messages(out.str());
  std::regex counted(R"(flood(?: \((\d+) more not logged\))?)");
  for (const auto& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, counted)) << l;
    total += 1 + (m[1].matched ? std::stoull(m[1]) : 0);
  }
  EXPECT_EQ(total, 20000u);
  EXPECT_LE(lines.size(), 21u);
}

// Each key has its own limit: its first line goes out whatever other keys
// did, then one a period with the count of that key left out. Keys past the
// bound share one limit; a line under the threshold takes no key.
TEST(RateLimitedByKeyTest, OneLineAPeriodForEachKey) {
  std::ostringstream out;
  Logger log("m", &out, DEBUG);
  Clock::time_point now{};
  RateLimitedByKey limited(60s, 3, [&] { return now; });
  struct Step {
    std::chrono::seconds at;
    uint64_t key;
  } steps[] = {{0s, 1},  {0s, 1},  {0s, 2},  {1s, 1},  {1s, 2},  {30s, 1}, {59s, 2},
               {60s, 1}, {61s, 1}, {61s, 2}, {62s, 7}, {62s, 8}, {62s, 9}, {63s, 8}};
  for (const auto& s : steps) {
    now = Clock::time_point(s.at);
    limited.Warningf(s.key, log, "address %d", s.key);
  }
  EXPECT_EQ(limited.Keys(), 3u);
  EXPECT_EQ(limited.Held(1), 1u);
  EXPECT_EQ(limited.Held(2), 0u);
  EXPECT_EQ(Messages(out.str()), (std::vector<std::string>{"address 1", "address 2", "address 1 (3 more not logged)",
                                                           "address 2 (2 more not logged)", "address 7", "address 8"}));

  std::ostringstream quiet;
  Logger warn_only("m", &quiet, WARNING);
  RateLimitedByKey other(60s, 10, [&] { return now; });
  other.Write(5, warn_only, DEBUG, "x", SourceLocation::current());
  EXPECT_EQ(other.Keys(), 0u);
  other.Write(5, warn_only, WARNING, "w", SourceLocation::current());
  EXPECT_EQ(other.Keys(), 1u);
  EXPECT_EQ(Messages(quiet.str()), std::vector<std::string>{"w"});
}

}  // namespace
}  // namespace logger
