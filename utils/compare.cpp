/*
 * ParseFloat accepts a text only when strtod consumes all of it. CompareValue parses both texts,
 * then requires equal truncated integer parts and the shorter text to be a prefix of the longer.
 */
#include "utils/compare.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "logger/sprintf.h"

namespace utils {

bool ParseFloat(const std::string& s, double& out) {
  if (s.empty()) return false;
  const char* b = s.c_str();
  // no leading blanks, no hexadecimal floats
  if (std::isspace(static_cast<unsigned char>(b[0]))) return false;
  for (char c : s)
    if (c == 'x' || c == 'X' || c == 'p' || c == 'P') return false;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(b, &end);
  if (end != b + s.size()) return false;
  // An overflow to infinity fails, while an underflow still counts as a number.
  if (errno == ERANGE && std::isinf(v)) return false;
  out = v;
  return true;
}

bool CompareValue(const std::string& left, const std::string& right, std::string* err) {
  double l = 0, r = 0;
  if (!ParseFloat(left, l) || !ParseFloat(right, r)) {
    if (err) *err = logger::Sprintf("convert failure:%s,%s", left, right);
    return false;
  }
  // "2.5" and "2.49" pass this check, both truncating to 2, but fail the prefix test.
  if (static_cast<int64_t>(std::trunc(l)) != static_cast<int64_t>(std::trunc(r))) return false;
  const std::string& shorter = left.size() <= right.size() ? left : right;
  const std::string& longer = left.size() <= right.size() ? right : left;
  return longer.compare(0, shorter.size(), shorter) == 0;
}

}  // namespace utils
