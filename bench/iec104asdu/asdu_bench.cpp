// ns per data unit: a full 16-object M_ME_TF_1 unit built and encoded by the
// builder, and the same unit decoded and its objects read back.
#include <benchmark/benchmark.h>

#include <vector>

#include "right/outputs/iec104service/asdu/asdu.h"
#include "right/outputs/iec104service/asdu/mproc.h"

namespace asdu = right::outputs::iec104service::asdu;

namespace {

// Encodes like the link layer and keeps only the length.
class EncodeOnly : public asdu::Connect {
 public:
  explicit EncodeOnly(const asdu::Params& p) : params_(p) {}
  const asdu::Params& Params() const override { return params_; }
  // Marshals the unit and keeps a copy of its bytes in `last`, replacing the previous unit. The
  // marshalling error is returned, so a failed encode reaches the builder's caller.
  std::error_code Send(asdu::ASDU& u) override {
    auto [bytes, err] = u.MarshalBinary();
    last.assign(bytes.begin(), bytes.end());
    return err;
  }
  const asdu::NetConn* UnderlyingConn() const override { return nullptr; }

  asdu::Params params_;
  std::vector<std::uint8_t> last;
};

const asdu::Params kParams{2, 0, 2, 3, asdu::FixedZone("CST", 8 * 3600)};

// Sixteen float objects at addresses 0x4001 to 0x4010, with values 0, 1.5, …, 22.5 and timestamps
// 1 ms apart from one civil time.
std::vector<asdu::MeasuredValueFloatInfo> Records() {
  std::vector<asdu::MeasuredValueFloatInfo> v;
  const asdu::SysTime t = asdu::FromCivil(2024, 3, 10, 8, 30, 15, 250, nullptr);
  for (int i = 0; i < 16; ++i) {
    v.push_back({static_cast<asdu::InfoObjAddr>(0x4001 + i), 1.5f * i, 0, t + std::chrono::milliseconds(i)});
  }
  return v;
}

void BM_BuildEncode_M_ME_TF_1_16(benchmark::State& state) {
  EncodeOnly conn(kParams);
  // Reserving the maximum unit size lets the copy in Send reuse this storage, so the timed loop
  // does no allocation there.
  conn.last.reserve(asdu::ASDUSizeMax);
  const auto records = Records();
  for (auto _ : state) {
    auto err =
        asdu::MeasuredValueFloatCP56Time2a(conn, asdu::CauseOfTransmission{false, false, asdu::Periodic}, 1, records);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(conn.last.data());
  }
  // The length is checked once after timing, on the last unit built, so the check costs nothing
  // per iteration.
  if (conn.last.size() != 246) state.SkipWithError("unexpected unit length");
}
BENCHMARK(BM_BuildEncode_M_ME_TF_1_16);

void BM_DecodeRead_M_ME_TF_1_16(benchmark::State& state) {
  EncodeOnly conn(kParams);
  const auto records = Records();
  (void)asdu::MeasuredValueFloatCP56Time2a(conn, asdu::CauseOfTransmission{false, false, asdu::Periodic}, 1, records);
  const std::vector<std::uint8_t> raw = conn.last;
  for (auto _ : state) {
    // A fresh unit on every iteration means no decoded state carries over, and its construction is
    // part of what is measured.
    asdu::ASDU u(kParams);
    auto err = u.UnmarshalBinary(raw);
    auto objs = u.GetMeasuredValueFloat();
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(objs.data());
    if (objs.size() != 16) state.SkipWithError("unexpected object count");
  }
}
BENCHMARK(BM_DecodeRead_M_ME_TF_1_16);

}  // namespace

BENCHMARK_MAIN();
