// Cron expressions from configuration text: parsing never fails other than
// by refusing, and a parsed expression's next and latest firings are
// consistent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "utils/cron/cron.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = [] {
    setenv("TZ", "Europe/Berlin", 1);
    return true;
  }();
  (void)init;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto s = utils::cron::Schedule::Parse(text);
  if (!s) return 0;
  const int64_t t = 1806000000;  // 2027, before the spring change
  auto n = s->Next(t);
  if (n && (*n <= t || s->Prev(*n) != n)) std::abort();
  auto p = s->Prev(t);
  if (p && *p > t) std::abort();
  return 0;
}
