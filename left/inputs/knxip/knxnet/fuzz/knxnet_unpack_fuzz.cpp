// knxnet::Unpack on any datagram. A frame that parses and can be sent packs to
// 6 + Size bytes, parses again, and packs to the same bytes from then on.
#include <cstdint>
#include <vector>

#include "left/inputs/knxip/knxnet/knxnet.h"
#include "left/inputs/knxip/util/fuzz_check.h"

namespace knxnet = left::inputs::knxip::knxnet;

namespace {

std::vector<uint8_t> PackFrame(const knxnet::ServicePackable& body) {
  std::vector<uint8_t> out(6 + body.Size());
  KNX_FUZZ_CHECK(knxnet::Pack(out, body) == out.size());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto r = knxnet::Unpack(in);
  if (r.err) {
    KNX_FUZZ_CHECK(r.body == nullptr);
    return 0;
  }
  KNX_FUZZ_CHECK(r.body != nullptr);
  KNX_FUZZ_CHECK(r.n <= size);
  (void)knxnet::String(r.body->ServiceType());
  auto* packable = dynamic_cast<knxnet::ServicePackable*>(r.body.get());
  if (!packable || packable->Size() > 0xFFFF - 6) return 0;
  const std::vector<uint8_t> first = PackFrame(*packable);
  auto again = knxnet::Unpack(first);
  KNX_FUZZ_CHECK(!again.err);
  KNX_FUZZ_CHECK(again.body->ServiceType() == r.body->ServiceType());
  auto* packable2 = dynamic_cast<knxnet::ServicePackable*>(again.body.get());
  KNX_FUZZ_CHECK(packable2 != nullptr);
  const std::vector<uint8_t> second = PackFrame(*packable2);
  auto third = knxnet::Unpack(second);
  KNX_FUZZ_CHECK(!third.err);
  KNX_FUZZ_CHECK(PackFrame(*dynamic_cast<knxnet::ServicePackable*>(third.body.get())) == second);
  return 0;
}
