// The modem helper's lines as they come through the pipe.
#include <cstddef>
#include <cstdint>
#include <string>

#include "left/handlers/system/namepipe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  auto records = left::handlers::system::ParseModemLine(line, 1);
  for (const auto& r : records) {
    if (r.Id.rfind("system.", 0) != 0) __builtin_trap();
  }
  return 0;
}
