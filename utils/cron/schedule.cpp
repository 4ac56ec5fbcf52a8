/*
 * Parses six-field cron text into one bit set per field and finds a schedule's next and latest
 * firings. It walks local calendar time, which has no zone, and maps each matching reading to real
 * instants. Next and Prev turn the start instant into a local reading and skip whole months, days,
 * hours and minutes that cannot match. Only at a matching second do they ask mktime which instants
 * read that way, and they filter those candidates against t. A skipped hour yields the moved
 * instant, and a repeated hour yields two.
 */
#include "utils/cron/cron.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <vector>


namespace utils::cron {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Counts years from March so the leap day falls at a year's end; an era is 400 years, and floor
  // division handles years before 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

// A local date and time of day, without a zone.
struct Civil {
  int64_t y;
  int mon, d, h, mi, s;
  int64_t Days() const { return DaysFromCivil(y, mon, d); }
  int Wday() const {
    int64_t z = Days();
    // Floor modulo by hand: z = 0 gives 4 (Thursday), and z = -11 gives (-6) % 7 + 6 = 0, a
    // Sunday.
    return static_cast<int>(z >= -4 ? (z + 4) % 7 : (z + 5) % 7 + 6);  // 1970-01-01 was a Thursday
  }
  // From a count of seconds since the civil epoch (day arithmetic wraps).
  static Civil FromSerial(int64_t serial) {
    // Floor division: serial -1 gives day -1 and second of day 86399, i.e. 23:59:59 the day
    // before; Prev relies on this to step back across midnight.
    int64_t days = serial >= 0 ? serial / 86400 : -((-serial + 86399) / 86400);
    int64_t sod = serial - days * 86400;
    Civil c{};
    CivilFromDays(days, c.y, c.mon, c.d);
    c.h = static_cast<int>(sod / 3600);
    c.mi = static_cast<int>(sod / 60 % 60);
    c.s = static_cast<int>(sod % 60);
    return c;
  }
  int64_t Serial() const { return Days() * 86400 + h * 3600 + mi * 60 + s; }
};

Civil LocalCivil(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return Civil{tm.tm_year + 1900LL, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

// The instants whose local time reads `c`: one, two in a repeated hour, or
// none in a skipped one; for a skipped one the instant mktime moves it to.
std::vector<int64_t> Instants(const Civil& c) {
  std::vector<int64_t> out;
  // Asks mktime with daylight-saving time off and on and keeps only results that read back as c,
  // so a corrected hint is not taken as a match. Equal results are kept once.
  for (int dst : {0, 1}) {
    std::tm tm{};
    tm.tm_year = static_cast<int>(c.y - 1900);
    tm.tm_mon = c.mon - 1;
    tm.tm_mday = c.d;
    tm.tm_hour = c.h;
    tm.tm_min = c.mi;
    tm.tm_sec = c.s;
    tm.tm_isdst = dst;
    std::time_t r = mktime(&tm);
    if (r == static_cast<std::time_t>(-1)) continue;
    Civil back = LocalCivil(r);
    if (back.Serial() == c.Serial() && std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
  }
  if (out.empty()) {
    std::tm tm{};
    tm.tm_year = static_cast<int>(c.y - 1900);
    tm.tm_mon = c.mon - 1;
    tm.tm_mday = c.d;
    tm.tm_hour = c.h;
    tm.tm_min = c.mi;
    tm.tm_sec = c.s;
    tm.tm_isdst = -1;
    std::time_t r = mktime(&tm);
    if (r != static_cast<std::time_t>(-1)) out.push_back(r);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Bounds the search in Next and Prev, so an expression that never fires, such as February 30, ends
// with none.
constexpr int64_t kSearchYears = 5;

// One field: min..max, the items of its text into `bits`.
bool ParseField(std::string_view f, int lo, int hi, uint64_t& bits, bool& star, std::string* err,
                const char* what) {
  auto fail = [&](const std::string& why) {
    if (err) *err = std::string(what) + " field \"" + std::string(f) + "\": " + why;
    return false;
  };
  auto num = [](std::string_view s, int& v) {
    // At most four digits keeps v from overflowing, so 99999999999 is refused here.
    if (s.empty() || s.size() > 4) return false;
    v = 0;
    for (char ch : s) {
      if (ch < '0' || ch > '9') return false;
      v = v * 10 + (ch - '0');
    }
    return true;
  };
  bits = 0;
  star = f == "*" || f == "*/1";
  if (f.empty()) return fail("empty");
  size_t pos = 0;
  // A trailing comma leaves pos at f.size(), so the loop runs once more with an empty item and
  // refuses 1,.
  while (pos <= f.size()) {
    size_t comma = f.find(',', pos);
    std::string_view item = f.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    pos = comma == std::string_view::npos ? f.size() + 1 : comma + 1;
    if (item.empty()) return fail("empty item");
    std::string_view range = item;
    int step = 1;
    bool hasStep = false;
    if (size_t slash = item.find('/'); slash != std::string_view::npos) {
      range = item.substr(0, slash);
      if (!num(item.substr(slash + 1), step) || step == 0) return fail("bad step");
      hasStep = true;
    }
    int a, b;
    if (range == "*") {
      a = lo;
      b = hi;
    } else if (size_t dash = range.find('-'); dash != std::string_view::npos) {
      if (!num(range.substr(0, dash), a) || !num(range.substr(dash + 1), b)) return fail("bad range");
      if (a > b) return fail("range runs backwards");
    } else {
      if (!num(range, a)) return fail("not a number");
      // A lone number with a step runs to the field's end: 5/20 for seconds gives 5, 25, 45.
      b = hasStep ? hi : a;
    }
    if (a < lo || b > hi || a > b) return fail("out of range " + std::to_string(lo) + "-" + std::to_string(hi));
    // Items add to the same bits, so overlapping items are accepted; v stays below 64 because hi
    // is at most 59.
    for (int v = a; v <= b; v += step) bits |= uint64_t{1} << v;
  }
  return true;
}

}  // namespace

std::optional<Schedule> Schedule::Parse(std::string_view expr, std::string* err) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < expr.size()) {
    while (i < expr.size() && (expr[i] == ' ' || expr[i] == '\t')) ++i;
    if (i >= expr.size()) break;
    size_t j = i;
    while (j < expr.size() && expr[j] != ' ' && expr[j] != '\t') ++j;
    fields.push_back(expr.substr(i, j - i));
    i = j;
  }
  // Runs of blanks and tabs separate fields, and leading or trailing ones are ignored.
  if (fields.size() != 6) {
    if (err) *err = "expected 6 fields, found " + std::to_string(fields.size()) + ": " + std::string(expr);
    return std::nullopt;
  }
  Schedule s;
  // bits is reused and cast to the narrower members. star is discarded for every field but the two
  // day fields.
  uint64_t bits;
  bool star;
  if (!ParseField(fields[0], 0, 59, s.sec_, star, err, "second")) return std::nullopt;
  if (!ParseField(fields[1], 0, 59, s.min_, star, err, "minute")) return std::nullopt;
  if (!ParseField(fields[2], 0, 23, bits, star, err, "hour")) return std::nullopt;
  s.hour_ = static_cast<uint32_t>(bits);
  if (!ParseField(fields[3], 1, 31, bits, s.domStar_, err, "day-of-month")) return std::nullopt;
  s.dom_ = static_cast<uint32_t>(bits);
  if (!ParseField(fields[4], 1, 12, bits, star, err, "month")) return std::nullopt;
  s.month_ = static_cast<uint16_t>(bits);
  if (!ParseField(fields[5], 0, 6, bits, s.dowStar_, err, "day-of-week")) return std::nullopt;
  s.dow_ = static_cast<uint8_t>(bits);
  return s;
}

Schedule Schedule::Daily(int hour, int minute, int second) {
  Schedule s;
  s.sec_ = uint64_t{1} << second;
  s.min_ = uint64_t{1} << minute;
  s.hour_ = uint32_t{1} << hour;
  s.dom_ = 0xFFFFFFFEu;
  s.month_ = 0x1FFE;
  s.dow_ = 0x7F;
  return s;
}

bool Schedule::dayMatches(int mday, int wday) const {
  bool d = dom_ >> mday & 1, w = dow_ >> wday & 1;
  // A star field has all its bits set, so the AND reduces to the other field. With both fields
  // restricted either one may match: with 13 * 5, Friday the 12th matches.
  if (domStar_ || dowStar_) return d && w;
  return d || w;
}

std::optional<int64_t> Schedule::Next(int64_t t) const {
  // The search starts at the local reading one second after t. In a repeated hour that reading can
  // map to an instant before t, so the candidates are checked against t again.
  Civil c = Civil::FromSerial(LocalCivil(t).Serial() + 1);
  const int64_t limit = c.y + kSearchYears;
  while (c.y <= limit) {
    if (!(month_ >> c.mon & 1)) {
      // An unmatched unit jumps to the start of the next one; FromSerial turns hour 24 or minute
      // 60 into the next day or hour.
      c = c.mon == 12 ? Civil{c.y + 1, 1, 1, 0, 0, 0} : Civil{c.y, c.mon + 1, 1, 0, 0, 0};
      continue;
    }
    if (!dayMatches(c.d, c.Wday())) {
      c = Civil::FromSerial((c.Days() + 1) * 86400);
      continue;
    }
    if (!(hour_ >> c.h & 1)) {
      c = Civil::FromSerial(c.Days() * 86400 + (c.h + 1) * 3600);
      continue;
    }
    if (!(min_ >> c.mi & 1)) {
      c = Civil::FromSerial(c.Days() * 86400 + c.h * 3600 + (c.mi + 1) * 60);
      continue;
    }
    if (!(sec_ >> c.s & 1)) {
      c = Civil::FromSerial(c.Serial() + 1);
      continue;
    }
    // Candidates are sorted, so the earliest one after t wins. When none is after t, the walk
    // moves on a second. That is why a repeated 02:30 fires only once that day.
    for (int64_t r : Instants(c))
      if (r > t) return r;
    c = Civil::FromSerial(c.Serial() + 1);
  }
  return std::nullopt;
}

std::optional<int64_t> Schedule::Prev(int64_t t) const {
  // Starts at t's own reading, because Prev includes t.
  Civil c = LocalCivil(t);
  const int64_t limit = c.y - kSearchYears;
  while (c.y >= limit) {
    if (!(month_ >> c.mon & 1)) {
      // An unmatched unit jumps to the last second of the previous one, using FromSerial's floor
      // division.
      c = Civil::FromSerial(Civil{c.y, c.mon, 1, 0, 0, 0}.Serial() - 1);
      continue;
    }
    if (!dayMatches(c.d, c.Wday())) {
      c = Civil::FromSerial(c.Days() * 86400 - 1);
      continue;
    }
    if (!(hour_ >> c.h & 1)) {
      c = Civil::FromSerial(c.Days() * 86400 + c.h * 3600 - 1);
      continue;
    }
    if (!(min_ >> c.mi & 1)) {
      c = Civil::FromSerial(c.Days() * 86400 + c.h * 3600 + c.mi * 60 - 1);
      continue;
    }
    if (!(sec_ >> c.s & 1)) {
      c = Civil::FromSerial(c.Serial() - 1);
      continue;
    }
    auto in = Instants(c);
    // The latest candidate at or before t wins, so in a repeated hour the second pass is returned
    // once t has reached it.
    for (auto it = in.rbegin(); it != in.rend(); ++it)
      if (*it <= t) return *it;
    c = Civil::FromSerial(c.Serial() - 1);
  }
  return std::nullopt;
}

}  // namespace utils::cron
