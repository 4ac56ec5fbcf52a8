// Fuzz target: one received data unit. The first byte picks the parameters
// (cause size, common address size, object address size, zone), the rest is
// the unit. Oracles: no crash or undefined behaviour; an accepted unit with a
// non-zero cause and common address encodes back to exactly the bytes it
// kept and decodes again to the same unit; its refusal mirror differs only
// in the cause and negative bits.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "right/outputs/iec104service/asdu/asdu.h"
#include "right/outputs/iec104service/asdu/capture_conn.h"
#include "right/outputs/iec104service/asdu/fuzz/every_reader.h"

namespace asdu = right::outputs::iec104service::asdu;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t sel = data[0];
  asdu::Params p;
  p.CauseSize = 1 + (sel & 0x01);
  p.CommonAddrSize = 1 + ((sel >> 1) & 0x01);
  p.InfoObjAddrSize = 1 + ((sel >> 2) & 0x03) % 3;
  p.InfoObjTimeZone = (sel & 0x10) ? asdu::FixedZone("CST", 8 * 3600) : asdu::UTC();
  const std::span<const std::uint8_t> raw(data + 1, size - 1);

  asdu::ASDU u(p);
  if (u.UnmarshalBinary(raw)) {
    (void)u.String();
    return 0;
  }
  (void)u.String();
  (void)u.Variable.String();

  asdu::fuzz::RunEveryReader(p, raw);

  const std::size_t kept = static_cast<std::size_t>(p.IdentifierSize()) + u.InfoObj().size();
  Check(kept <= raw.size() && kept <= static_cast<std::size_t>(asdu::ASDUSizeMax));
  const std::span<const std::uint8_t> want = raw.first(kept);

  // The mirror: only the cause bits differ, common address 0 included.
  const auto cause = static_cast<asdu::Cause>(44 + ((sel >> 5) & 0x03));
  asdu::testing::CaptureConn conn(p);
  const std::error_code mirror_err = u.SendReplyMirror(conn, cause);
  Check(!mirror_err);
  Check(conn.sent.size() == 1 && conn.sent[0].size() == kept);
  for (std::size_t i = 0; i < kept; ++i) {
    // a refusal: the test bit repeated, the negative bit set
    const std::uint8_t expect = i == 2 ? static_cast<std::uint8_t>((want[2] & 0x80) | 0x40 | cause) : want[i];
    Check(conn.sent[0][i] == expect);
  }

  auto [bytes, err] = u.MarshalBinary();
  if (u.Coa.Cause != asdu::Unused0 && u.CommonAddr != 0) {
    Check(!err);
    Check(bytes.size() == kept && std::memcmp(bytes.data(), want.data(), kept) == 0);
    asdu::ASDU again(p);
    Check(!again.UnmarshalBinary(bytes));
    Check(again.GetIdentifier() == u.GetIdentifier());
    Check(again.InfoObj().size() == u.InfoObj().size() &&
          std::memcmp(again.InfoObj().data(), u.InfoObj().data(), u.InfoObj().size()) == 0);
  } else {
    Check(static_cast<bool>(err));
  }
  return 0;
}
