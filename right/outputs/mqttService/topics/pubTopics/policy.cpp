/*
 * Decodes the JSON config of the real-data and history topics and computes clock-mode firing
 * times. ParseRealTimePolicy resets its output and parses through utils::jsonparse. It then walks
 * the object's keys with case-insensitive matching, keeping only the first error while still
 * applying every other key; DecodeUint checks the two counter fields. FallbackPolicy builds the
 * replacement policy used after a failed decode. NextClockTime aligns to period boundaries counted
 * from year one using 128-bit nanoseconds. HistoryPause turns any bad config into a default value
 * instead of an error.
 */
#include "right/outputs/mqttService/topics/pubTopics/policy.h"
#include "utils/gojson.h"
#include "utils/strings.h"

#include <cctype>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "utils/jsonparse/jsonparse.h"

namespace right::outputs::mqttService::topics::pubTopics {
namespace {

bool DecodeUint(const nlohmann::json& v, const std::string& key, uint64_t& out, std::string& err) {
  // A null value leaves the field untouched, which is zero after the reset in ParseRealTimePolicy.
  if (v.is_null()) return true;
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
    return true;
  }
  // A signed integer is accepted only when it is not negative. Fractional values such as 1.5 and
  // 1e30 are neither kind of integer, so they reach the error.
  if (v.is_number_integer() && v.get<int64_t>() >= 0) {
    out = static_cast<uint64_t>(v.get<int64_t>());
    return true;
  }
  err = utils::UnmarshalError(std::string(v.type_name()) + " " + utils::jsonparse::Shown(v), "field " + key + " of type uint");
  return false;
}

}  // namespace

bool ParseRealTimePolicy(const std::string& text, RealTimePolicy& out, std::string* err) {
  // Resetting first means a failed decode leaves zero values everywhere except in the keys that
  // did decode.
  out = RealTimePolicy{};
  nlohmann::json j;
  try {
    j = utils::jsonparse::Parse(text);
  } catch (const std::exception& e) {
    if (err) *err = e.what();
    return false;
  }
  // JSON null decodes to the all-zero policy and succeeds.
  if (j.is_null()) return true;
  if (!j.is_object()) {
    if (err) *err = utils::UnmarshalError(j.type_name(), "a real-time policy");
    return false;
  }
  std::string first;
  // Only the first error is kept. Later keys are still decoded into out.
  auto fail = [&](std::string e) {
    if (first.empty()) first = std::move(e);
  };
  for (const auto& [key, v] : j.items()) {
    std::string e;
    if (utils::EqualFold(key, "publishType")) {
      if (v.is_string()) {
        out.PublishType = v.get<std::string>();
      } else if (!v.is_null()) {
        fail(utils::UnmarshalError(v.type_name(), "field publishType of type string"));
      }
    } else if (utils::EqualFold(key, "freq")) {
      if (!DecodeUint(v, "freq", out.Freq, e)) fail(e);
    } else if (utils::EqualFold(key, "clockFreq")) {
      if (!DecodeUint(v, "clockFreq", out.ClockFreq, e)) fail(e);
    } else if (utils::EqualFold(key, "filter")) {
      if (v.is_null()) {
        out.Filter.clear();
      } else if (!v.is_array()) {
        fail(utils::UnmarshalError(v.type_name(), "field filter of type []string"));
      } else {
        std::vector<std::string> names;
        bool ok = true;
        for (const auto& n : v) {
          if (!n.is_string()) {
            ok = false;
            fail(utils::UnmarshalError(n.type_name(), "field filter of type string"));
            break;
          }
          names.push_back(n.get<std::string>());
        }
        // The filter is replaced only when every element is a text. Otherwise out.Filter keeps
        // whatever it held before this key.
        if (ok) out.Filter = std::move(names);
      }
    }
  }
  if (!first.empty()) {
    if (err) *err = first;
    return false;
  }
  return true;
}

RealTimePolicy FallbackPolicy(const RealTimePolicy& decoded) {
  RealTimePolicy p;
  p.PublishType = kPublishTimer;
  p.Freq = 10;
  p.Filter = {"statusGood"};
  p.ClockFreq = decoded.ClockFreq;
  return p;
}

std::chrono::system_clock::time_point NextClockTime(std::chrono::system_clock::time_point now, uint64_t period_s) {
  using namespace std::chrono;
  // Zero is treated as one second, which also keeps the division below from dividing by zero.
  if (period_s == 0) period_s = 1;
  // Seconds from 0001-01-01 to 1970-01-01 (the proleptic Gregorian calendar).
  constexpr __int128 kYearOneToUnix = 62135596800;
  const __int128 ns = duration_cast<nanoseconds>(now.time_since_epoch()).count();
  const __int128 period = static_cast<__int128>(period_s) * 1000000000;
  const __int128 since_year_one = ns + kYearOneToUnix * 1000000000;
  // Rounds (time + period) down to a multiple of the period counted from year one, so a time
  // already on a boundary gets the next boundary. For example, Unix 0 with period 7 gives
  // 62135596800 + 7 rounded down to 62135596803, which is 3 s after the epoch.
  __int128 next = (since_year_one + period) / period * period - kYearOneToUnix * 1000000000;
  constexpr __int128 kMax = std::numeric_limits<int64_t>::max();
  // Clamps to the largest nanosecond count that int64_t can hold, so the cast below cannot
  // overflow.
  if (next > kMax) next = kMax;
  return system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(static_cast<int64_t>(next))));
}

std::chrono::milliseconds HistoryPause(const std::string& config) {
  constexpr std::chrono::milliseconds kDefault{100};
  nlohmann::json j;
  try {
    j = utils::jsonparse::Parse(config);
  } catch (const std::exception&) {
    return kDefault;
  }
  if (!j.is_object()) return kDefault;
  auto it = j.find("freq");
  // Unlike ParseRealTimePolicy, this lookup is case-sensitive, so "FREQ" falls back to the
  // default.
  if (it == j.end() || !it->is_number()) return kDefault;
  double v = it->get<double>();
  // Zero or negative means no pause at all.
  if (!(v > 0)) return std::chrono::milliseconds(0);
  // The cap of 31,536,000,000 ms keeps the cast to int64_t in range.
  if (v > 86400e3 * 365) v = 86400e3 * 365;  // a year at most
  // Fractions are dropped, so 2.9 becomes 2 ms.
  return std::chrono::milliseconds(static_cast<int64_t>(std::trunc(v)));
}

}  // namespace right::outputs::mqttService::topics::pubTopics
