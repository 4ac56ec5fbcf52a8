// The KNX codecs on one core.
// Decode: a ROUTING_INDICATION datagram parsed (header, cEMI L_Data, TPDU) and
// its data decoded to text with the 9.001 or 1.x codec, over a rotating set of
// 1000 frames. Pack: a text value encoded with the codec and packed into a
// routing-indication datagram.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "left/inputs/knxip/cemi/cemi.h"
#include "left/inputs/knxip/dpt/dpt.h"
#include "left/inputs/knxip/knxnet/knxnet.h"

namespace knxnet = left::inputs::knxip::knxnet;
namespace cemi = left::inputs::knxip::cemi;
namespace dpt = left::inputs::knxip::dpt;

namespace {

// Builds one routing-indication datagram holding a GroupValueWrite of data to group address dst,
// with fixed control fields and source; the decode benchmark's casts depend on every frame having
// this exact shape.
std::vector<uint8_t> Indication(uint16_t dst, std::vector<uint8_t> data) {
  knxnet::RoutingInd ind;
  auto m = std::make_unique<cemi::LDataInd>();
  m->Control1.value = 0xBC;
  m->Control2.value = 0xE0;
  m->Source.value = 0x1101;
  m->Destination = dst;
  m->Data = cemi::AppData{false, 0, cemi::APCI::GroupValueWrite, std::move(data)};
  ind.Payload = std::move(m);
  return knxnet::Pack(ind);
}

// Even frames carry a 9.001 temperature, odd ones a 1.x switch.
std::vector<std::vector<uint8_t>> Frames() {
  std::vector<std::vector<uint8_t>> frames;
  dpt::DPT_9001 temperature;
  for (int i = 0; i < 1000; ++i) {
    if (i % 2 == 0) {
      // Each frame gets its own destination 0x0A00 + i, and temperatures step by 0.25 from -50,
      // e.g. i = 4 packs "-49.000000" to address 0x0A04.
      frames.push_back(Indication(static_cast<uint16_t>(0x0A00 + i), temperature.Pack(std::to_string(i * 0.25 - 50)).data));
    } else {
      frames.push_back(Indication(static_cast<uint16_t>(0x0A00 + i), {static_cast<uint8_t>(i & 1)}));
    }
  }
  return frames;
}

// Walks the 1000 frames in turn. The codec follows the same even/odd rule as Frames, so each frame
// is decoded with the codec it was packed with.
void BM_DecodeRoutingIndication(benchmark::State& state) {
  const auto frames = Frames();
  size_t i = 0;
  for (auto _ : state) {
    const auto& f = frames[i];
    auto r = knxnet::Unpack(f);
    // The unchecked static_casts rely on Frames building only routing indications with an L_Data
    // payload.
    auto* ind = static_cast<knxnet::RoutingInd*>(r.body.get());
    auto* ldata = static_cast<cemi::LDataInd*>(ind->Payload.get());
    const auto& app = std::get<cemi::AppData>(ldata->Data);
    // Produce runs inside the timed loop, so creating the codec counts toward each telegram's
    // cost.
    auto codec = dpt::Produce(i % 2 == 0 ? "9.001" : "1.x");
    auto text = codec->Unpack(app.Data);
    benchmark::DoNotOptimize(text);
    if (++i == frames.size()) i = 0;
  }
  // kIsRate divides the iteration count by the elapsed time, giving telegrams per second.
  state.counters["telegrams/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeRoutingIndication);

// Mirrors the decode benchmark with the same values, codec rule and addresses, but encodes and
// packs instead. Each packed frame goes into one reused 64-byte buffer.
void BM_PackRoutingIndication(benchmark::State& state) {
  std::vector<std::string> values;
  // Even values are temperature strings such as "-49.500000" for i = 2.
  for (int i = 0; i < 1000; ++i) values.push_back(i % 2 == 0 ? std::to_string(i * 0.25 - 50) : std::to_string(i & 1));
  size_t i = 0;
  std::vector<uint8_t> out(64);
  for (auto _ : state) {
    auto codec = dpt::Produce(i % 2 == 0 ? "9.001" : "1.x");
    auto packed = codec->Pack(values[i]);
    knxnet::RoutingInd ind;
    auto m = std::make_unique<cemi::LDataInd>();
    m->Control1.value = 0xBC;
    m->Control2.value = 0xE0;
    m->Source.value = 0x1101;
    m->Destination = static_cast<uint16_t>(0x0A00 + i);
    m->Data = cemi::AppData{false, 0, cemi::APCI::GroupValueWrite, std::move(packed.data)};
    ind.Payload = std::move(m);
    benchmark::DoNotOptimize(knxnet::Pack(out, ind));
    if (++i == values.size()) i = 0;
  }
  state.counters["telegrams/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PackRoutingIndication);

}  // namespace

BENCHMARK_MAIN();
