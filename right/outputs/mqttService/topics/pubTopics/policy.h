// The settings of the "RealData" and "History" topics (the `config` JSON of
// their publish rows) and the firing times of the clock mode.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace right::outputs::mqttService::topics::pubTopics {

// Upload modes.
inline constexpr const char* kPublishTimer = "timer";
inline constexpr const char* kPublishClock = "clock";
inline constexpr const char* kPublishCollection = "collection";

struct RealTimePolicy {
  std::string PublishType;          // "publishType"
  uint64_t Freq = 0;                // "freq", seconds ("timer")
  uint64_t ClockFreq = 0;           // "clockFreq", seconds ("clock")
  std::vector<std::string> Filter;  // "filter"
  bool operator==(const RealTimePolicy&) const = default;
};

// Decodes a "RealData" row's config. Keys match without regard to letter
// case, other keys are ignored, a missing key or null keeps the zero value.
// Text that is no JSON object fails with nothing decoded; a value of the
// wrong kind (a negative, fractional or too large number, a text for a
// number, a filter that is not an array of texts) fails too, but the other
// keys keep what they decoded.
bool ParseRealTimePolicy(const std::string& text, RealTimePolicy& out, std::string* err);

// The policy used when the config does not decode: "timer" every 10 s with
// "statusGood"; "clockFreq" keeps what decoded.
RealTimePolicy FallbackPolicy(const RealTimePolicy& decoded);

// The firing time of the clock mode after `now`: now plus the period,
// rounded down to a whole multiple of the period counted from 0001-01-01
// 00:00:00 UTC (a period of 60 fires at every whole minute). A period of 0
// counts as 1 s.
std::chrono::system_clock::time_point NextClockTime(std::chrono::system_clock::time_point now, uint64_t period_s);

// The pause between two sends of a "History" topic: the number under "freq"
// of its config in milliseconds (fractions dropped, 0 or less: none); 100 ms
// when the config is no JSON object or has no number there.
std::chrono::milliseconds HistoryPause(const std::string& config);

}  // namespace right::outputs::mqttService::topics::pubTopics
