// The scaler's decimal texts: a value, a rate and a deviation (lines of the
// input) parsed, scaled forward and back; and any 32-bit float.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "left/processors/rateProcessor/decimal.h"

namespace rp = left::processors::rateProcessor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (size >= 4) {
    float f;
    std::memcpy(&f, data, sizeof f);
    rp::Decimal d;
    if (rp::DecimalFromFloat(f, d)) (void)rp::ScaleForward(d, d, d);
  }
  std::string_view parts[3];
  for (auto& p : parts) {
    size_t nl = in.find('\n');
    p = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  }
  rp::Decimal v, r, dev;
  std::string err;
  if (!rp::ParseDecimal(parts[0], v, &err)) return 0;
  if (!rp::ParseDecimal(parts[1], r, &err)) r.mant = 1;
  if (!rp::ParseDecimal(parts[2], dev, &err)) dev.mant = 0;
  (void)rp::ScaleForward(v, r, dev);
  if (r.mant != 0) (void)rp::ScaleInverse(v, r, dev);
  return 0;
}
