// Fuzz target: the frame reader over an in-memory stream of the input, read
// in chunks whose sizes the input's first byte chooses, and the frame decoder
// on the raw input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "right/outputs/hj212pusher/packets/packets.h"

namespace packets = right::outputs::hj212pusher::packets;

namespace {

class Input : public packets::IByteStream {
 public:
  Input(std::string_view data, size_t chunk) : data_(data), chunk_(chunk) {}
  packets::Error ReadSome(std::string& out) override {
    if (data_.empty()) return std::string("EOF");
    size_t n = std::min(chunk_, data_.size());
    out.assign(data_.substr(0, n));
    data_.remove_prefix(n);
    return std::nullopt;
  }

 private:
  std::string_view data_;
  size_t chunk_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  packets::HjPdu pdu;
  (void)packets::UnMarshal(in, pdu);
  (void)pdu.GetID();
  (void)packets::MaskPassword(in);

  size_t chunk = size > 0 ? (data[0] % 64) + 1 : 1;
  Input src(in, chunk);
  packets::FrameStream stream(src);
  for (int frames = 0; frames < 1000; frames++) {
    packets::HjPdu got;
    // A length field that is not a number ends a read; the stream goes on.
    auto err = stream.Unpack(got);
    if (err && *err == "EOF") break;
  }
  return 0;
}
