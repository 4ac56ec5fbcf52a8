/*
 * Converts between SysTime instants and calendar fields in a fixed-offset zone using the
 * std::chrono civil calendar, and builds the IEC time tags on top of those two conversions. Every
 * tag writer goes through ToCivil and every tag parser through FromCivil, so carrying, saturation
 * and zone handling live in one place. A CP24 tag holds no date or hour, so its parser takes them
 * from a reference instant in the same zone. Unreadable tags decode to kZeroTime, except CP16,
 * whose parser throws.
 */
#include "right/outputs/iec104service/asdu/time.h"

#include <limits>

#include "right/outputs/iec104service/asdu/error.h"

namespace right::outputs::iec104service::asdu {

namespace {

using std::chrono::days;
using std::chrono::seconds;

// Rounds toward negative infinity rather than toward zero: FloorDiv(-1, 86400) is -1 where -1 /
// 86400 is 0. This puts instants before the epoch on the previous day.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int32_t Offset(const TimeZone* zone) { return zone ? zone->OffsetSeconds : 0; }

}  // namespace

const TimeZone& UTC() {
  static const TimeZone utc{"UTC", 0};
  return utc;
}

TimeZone FixedZone(std::string name, std::int32_t offset_seconds) { return TimeZone{std::move(name), offset_seconds}; }

CivilTime ToCivil(SysTime t, const TimeZone* zone) {
  // Whole seconds first: an instant in nanoseconds spans about ±292 years, so
  // seconds and days never overflow below.
  const std::int64_t ns = t.time_since_epoch().count();
  std::int64_t secs = ns / 1'000'000'000;
  // For ns = -1 the remainder is -1, so it becomes 999999999 and secs becomes -1. This keeps
  // sub_ns in [0, 1e9).
  std::int64_t sub_ns = ns % 1'000'000'000;
  if (sub_ns < 0) {
    sub_ns += 1'000'000'000;
    --secs;
  }
  // A null zone adds 0. CST adds 28800, so 16:00 UTC becomes local 00:00 of the next day.
  const std::int64_t local = secs + Offset(zone);
  const std::int64_t day_count = FloorDiv(local, 86400);
  // Floor division keeps the second of day in [0, 86399] for negative local times too.
  const std::int64_t sod = local - day_count * 86400;
  const std::chrono::sys_days d{days{day_count}};
  const std::chrono::year_month_day ymd{d};
  CivilTime c{};
  c.Year = static_cast<int>(ymd.year());
  c.Month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  c.Day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  c.Hour = static_cast<int>(sod / 3600);
  c.Minute = static_cast<int>(sod / 60 % 60);
  c.Second = static_cast<int>(sod % 60);
  c.Millisecond = static_cast<int>(sub_ns / 1'000'000);
  // c_encoding counts 0 for Sunday to 6 for Saturday, the same numbering the CP56 day-of-week bits
  // use.
  c.Weekday = static_cast<int>(std::chrono::weekday{d}.c_encoding());
  return c;
}

SysTime FromCivil(int year, int month, int day, int hour, int minute, int second, int millisecond,
                  const TimeZone* zone) {
  // Time tags give small field values; anything beyond the range of SysTime
  // (about 1677-2262) saturates at its ends instead of overflowing.
  std::int64_t m = static_cast<std::int64_t>(month) - 1;
  // Normalizes the month into the year. Month 0 gives m = -1, so year - 1 and m = 11 (December).
  // Month 14 gives m = 13, so year + 1 and m = 1 (February).
  const std::int64_t y = static_cast<std::int64_t>(year) + FloorDiv(m, 12);
  m -= FloorDiv(m, 12) * 12;
  // Years far outside SysTime's span saturate here, before they reach chrono's year type or the
  // multiplications below.
  if (y < 1000 || y > 3000) return y < 1000 ? SysTime::min() : SysTime::max();
  const std::chrono::year_month_day first{std::chrono::year{static_cast<int>(y)},
                                          std::chrono::month{static_cast<unsigned>(m + 1)}, std::chrono::day{1}};
  // Day is added as an offset from the 1st, so day 0 is the last day of the month before and day
  // 32 runs into the next month.
  const std::int64_t day_count = std::chrono::sys_days{first}.time_since_epoch().count() + (day - 1);
  const std::int64_t secs = day_count * 86400 + static_cast<std::int64_t>(hour) * 3600 +
                            static_cast<std::int64_t>(minute) * 60 + second - Offset(zone);
  const std::int64_t ms = secs * 1000 + millisecond;
  // The bound leaves room for the millisecond-to-nanosecond conversion, a factor of 1e6, that
  // SysTime's constructor performs.
  constexpr std::int64_t kMaxMs = std::numeric_limits<std::int64_t>::max() / 1'000'000 - 1;
  if (ms > kMaxMs || ms < -kMaxMs) return ms < 0 ? SysTime::min() : SysTime::max();
  return SysTime{std::chrono::milliseconds{ms}};
}

std::array<std::uint8_t, 7> CP56Time2a(SysTime t, const TimeZone* zone) {
  const CivilTime c = ToCivil(t, zone);
  // At most 59999, so it fits the two bytes. For example, 12.345 s gives 12345 = 0x3039, written
  // as 0x39 0x30.
  const unsigned msec = static_cast<unsigned>(c.Second * 1000 + c.Millisecond);
  return {static_cast<std::uint8_t>(msec & 0xFF),
          static_cast<std::uint8_t>(msec >> 8),
          static_cast<std::uint8_t>(c.Minute),
          static_cast<std::uint8_t>(c.Hour),
          static_cast<std::uint8_t>((c.Weekday << 5) | c.Day),
          static_cast<std::uint8_t>(c.Month),
          static_cast<std::uint8_t>(static_cast<unsigned>(c.Year - 2000) & 0xFF)};
}

SysTime ParseCP56Time2a(std::span<const std::uint8_t> b, const TimeZone* zone) {
  // Bit 7 of the minute byte is IV.
  if (b.size() < 7 || (b[2] & 0x80) != 0) return kZeroTime;
  // Values above 59999 still decode. 65535 gives second 65 and millisecond 535, which FromCivil
  // carries into the next minute.
  const int word = b[0] | (b[1] << 8);
  // The masks drop the day-of-week bits of b[4], SU and the reserved bits of b[3], and the
  // reserved bit of the month byte. A zero day or month carries as FromCivil describes.
  return FromCivil(2000 + (b[6] & 0x7F), b[5] & 0x0F, b[4] & 0x1F, b[3] & 0x1F, b[2] & 0x3F, word / 1000, word % 1000,
                   zone);
}

std::array<std::uint8_t, 3> CP24Time2a(SysTime t, const TimeZone* zone) {
  const CivilTime c = ToCivil(t, zone);
  const unsigned msec = static_cast<unsigned>(c.Second * 1000 + c.Millisecond);
  return {static_cast<std::uint8_t>(msec & 0xFF), static_cast<std::uint8_t>(msec >> 8),
          static_cast<std::uint8_t>(c.Minute)};
}

SysTime ParseCP24Time2a(std::span<const std::uint8_t> b, const TimeZone* zone, SysTime now) {
  if (b.size() < 3 || (b[2] & 0x80) != 0) return kZeroTime;
  const int word = b[0] | (b[1] << 8);
  const CivilTime today = ToCivil(now, zone);
  // Only minute, second and millisecond come from the tag. Year, month, day and hour are now's,
  // unchanged.
  return FromCivil(today.Year, today.Month, today.Day, today.Hour, b[2] & 0x3F, word / 1000, word % 1000, zone);
}

SysTime ParseCP24Time2a(std::span<const std::uint8_t> b, const TimeZone* zone) {
  return ParseCP24Time2a(b, zone,
                         std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

std::array<std::uint8_t, 2> CP16Time2a(std::uint16_t msec) {
  return {static_cast<std::uint8_t>(msec & 0xFF), static_cast<std::uint8_t>(msec >> 8)};
}

std::uint16_t ParseCP16Time2a(std::span<const std::uint8_t> b) {
  // Unlike the other parsers, a short input is reported by throwing, not by a zero time.
  if (b.size() < 2) throw DecodeFault(ErrEOF);
  return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

}  // namespace right::outputs::iec104service::asdu
