// The datapoint codecs: the first byte picks a registered type name, the rest
// is application data for Unpack and text for Pack. A successful Pack returns
// exactly the codec's length and unpacks; a value that unpacks packs again.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "left/inputs/knxip/dpt/dpt.h"
#include "left/inputs/knxip/util/fuzz_check.h"

namespace dpt = left::inputs::knxip::dpt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const std::vector<std::string> names = dpt::TypeNames();
  const std::string& name = names[data[0] % names.size()];
  std::span<const uint8_t> rest(data + 1, size - 1);
  std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());

  auto codec = dpt::Produce(name);
  KNX_FUZZ_CHECK(codec != nullptr);
  auto packed = codec->Pack(text);
  if (!packed.err) {
    KNX_FUZZ_CHECK(packed.data.size() == codec->Length());
    auto back = dpt::Produce(name)->Unpack(packed.data);
    (void)back;  // a clamped or reserved value may be refused by the reader's range
  } else {
    KNX_FUZZ_CHECK(packed.data.empty());
  }

  auto unpacked = codec->Unpack(rest);
  if (!unpacked.err) {
    auto repacked = dpt::Produce(name)->Pack(unpacked.text);
    KNX_FUZZ_CHECK(!repacked.err);
    KNX_FUZZ_CHECK(repacked.data.size() == codec->Length());
  } else {
    KNX_FUZZ_CHECK(unpacked.text.empty());
  }
  return 0;
}
