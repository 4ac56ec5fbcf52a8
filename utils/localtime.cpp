#include "utils/localtime.h"

#include <ctime>

namespace utils {

std::string FormatLocalTime(int64_t unix_seconds, const char* layout) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return "";
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, layout, &tm);
  return std::string(buf, n);
}

std::string LocalTimeNow(const char* layout) {
  return FormatLocalTime(static_cast<int64_t>(std::time(nullptr)), layout);
}

}  // namespace utils
