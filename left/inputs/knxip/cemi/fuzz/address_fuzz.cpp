// The individual and group address parsers on any text. An address that
// parses prints in its three-level form, which parses to the same address.
#include <cstdint>
#include <string_view>

#include "left/inputs/knxip/cemi/cemi.h"
#include "left/inputs/knxip/util/fuzz_check.h"

namespace cemi = left::inputs::knxip::cemi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ind = cemi::NewIndividualAddrString(text);
  if (!ind.err) {
    auto back = cemi::NewIndividualAddrString(ind.addr.String());
    KNX_FUZZ_CHECK(!back.err && back.addr == ind.addr);
  }
  auto group = cemi::NewGroupAddrString(text);
  if (!group.err) {
    auto back = cemi::NewGroupAddrString(group.addr.String());
    KNX_FUZZ_CHECK(!back.err && back.addr == group.addr);
  }
  return 0;
}
