// The server URL of a "pelloq" row, taken apart.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "right/outputs/rdb/pelloqStorage/pelloqStorage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  right::outputs::rdb::pelloqStorage::RedisURL u;
  if (!right::outputs::rdb::pelloqStorage::ParseRedisURL(std::string(reinterpret_cast<const char*>(data), size), u)) {
    if (u.port <= 0 || u.port > 65535 || u.db < 0) std::abort();
  }
  return 0;
}
