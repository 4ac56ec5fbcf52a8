// cemi::Unpack on any bytes. A message that parses packs to 1 + Size bytes,
// parses again, and packs to the same bytes from then on.
#include <cstdint>
#include <vector>

#include "left/inputs/knxip/cemi/cemi.h"
#include "left/inputs/knxip/util/fuzz_check.h"

namespace cemi = left::inputs::knxip::cemi;

namespace {

std::vector<uint8_t> PackMessage(const cemi::Message& m) {
  std::vector<uint8_t> out(1 + m.Size());
  KNX_FUZZ_CHECK(cemi::Pack(out, m) == out.size());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = cemi::Unpack(std::span<const uint8_t>(data, size));
  if (r.err) {
    KNX_FUZZ_CHECK(r.message == nullptr);
    return 0;
  }
  KNX_FUZZ_CHECK(r.message != nullptr);
  // n counts the code byte, so it is at least 1, and it never exceeds the input.
  KNX_FUZZ_CHECK(r.n >= 1 && r.n <= size);
  (void)cemi::String(r.message->MessageCode());
  // Only L_Data messages have addresses to print; LDataMessage derives from LData, so the cast
  // finds them.
  if (auto* ldata = dynamic_cast<cemi::LData*>(r.message.get())) {
    (void)ldata->Source.String();
    (void)cemi::GroupAddr{ldata->Destination}.String();
  }
  const std::vector<uint8_t> first = PackMessage(*r.message);
  // The first pack can differ from the input, because bytes after an L_Data TPDU are not kept.
  // From then on the bytes must be stable.
  auto again = cemi::Unpack(first);
  KNX_FUZZ_CHECK(!again.err);
  KNX_FUZZ_CHECK(again.n == first.size());
  const std::vector<uint8_t> second = PackMessage(*again.message);
  auto third = cemi::Unpack(second);
  KNX_FUZZ_CHECK(!third.err);
  KNX_FUZZ_CHECK(PackMessage(*third.message) == second);
  return 0;
}
