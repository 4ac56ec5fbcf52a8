// Time tags of IEC 60870-5-4 (CP56Time2a, CP24Time2a, CP16Time2a) written and
// read in a fixed-offset time zone.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

namespace right::outputs::iec104service::asdu {

// An instant with nanosecond resolution.
using SysTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// The zero time: an unset time value (1970-01-01 00:00:00 UTC, which no time
// tag decodes to). Parsers return it for an invalid or incomplete tag.
inline constexpr SysTime kZeroTime{};
constexpr bool IsZeroTime(SysTime t) { return t == kZeroTime; }

// A fixed time zone: a name and an offset east of UTC. No time-zone database
// and no daylight saving.
struct TimeZone {
  std::string Name;
  std::int32_t OffsetSeconds = 0;

  bool operator==(const TimeZone&) const = default;
};

// The zone UTC (offset 0). An absent zone (nullptr) counts as UTC as well.
const TimeZone& UTC();
TimeZone FixedZone(std::string name, std::int32_t offset_seconds);

// Calendar fields of `t` in `zone` (UTC when null).
struct CivilTime {
  int Year, Month, Day, Hour, Minute, Second, Millisecond;
  int Weekday;  // 0 Sunday ... 6 Saturday
};
CivilTime ToCivil(SysTime t, const TimeZone* zone);
// The instant of a calendar time in `zone` (UTC when null); out-of-range fields
// carry into the next unit (month 0 is December of the year before, second 60
// is the next minute, day 0 the last day of the month before). A result
// beyond the range of SysTime saturates at SysTime::min() or max().
SysTime FromCivil(int year, int month, int day, int hour, int minute, int second, int millisecond,
                  const TimeZone* zone);

// Seven bytes: milliseconds of the minute (little-endian), minute, hour, day of
// month with the day of week (0 Sunday) in bits 5-7, month, year - 2000. IV, SU
// and the reserved bits are 0. Any instant encodes without fault (a year
// outside 2000-2127 is written modulo 256).
std::array<std::uint8_t, 7> CP56Time2a(SysTime t, const TimeZone* zone);
// The zero time for fewer than 7 bytes or the IV bit set; SU and day of week
// are ignored.
SysTime ParseCP56Time2a(std::span<const std::uint8_t> bytes, const TimeZone* zone);

// Three bytes: milliseconds of the minute and the minute, as CP56Time2a.
std::array<std::uint8_t, 3> CP24Time2a(SysTime t, const TimeZone* zone);
// The zero time for fewer than 3 bytes or the IV bit set; year, month, day and
// hour are those of `now` in the same zone.
SysTime ParseCP24Time2a(std::span<const std::uint8_t> bytes, const TimeZone* zone, SysTime now);
// As above with the system clock's current time.
SysTime ParseCP24Time2a(std::span<const std::uint8_t> bytes, const TimeZone* zone);

// Two bytes: milliseconds, little-endian.
std::array<std::uint8_t, 2> CP16Time2a(std::uint16_t msec);
// The little-endian value of the first two bytes; a DecodeFault ("EOF") when
// fewer are given.
std::uint16_t ParseCP16Time2a(std::span<const std::uint8_t> bytes);

}  // namespace right::outputs::iec104service::asdu
