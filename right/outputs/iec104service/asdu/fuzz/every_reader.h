// Calls every reader of both directions on a fresh decode of one received
// unit; shared by the fuzz target and the malformed-unit tests.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "right/outputs/iec104service/asdu/asdu.h"

namespace right::outputs::iec104service::asdu::fuzz {

// One result per reader: the reader's name, and the DecodeFault code it raised if it raised one.
struct ReaderRun {
  std::string_view reader;
  std::error_code fault;  // empty when the reader returned
};

// The readers by name; each reads from the unit it is given.
inline const std::vector<std::pair<std::string_view, std::function<void(ASDU&)>>>& EveryReader() {
  // Built once on first call; the table's order fixes the order of RunEveryReader's results. The
  // readers' return values are discarded, since only whether they fault matters.
  static const std::vector<std::pair<std::string_view, std::function<void(ASDU&)>>> readers = {
      {"GetSinglePoint", [](ASDU& u) { u.GetSinglePoint(); }},
      {"GetDoublePoint", [](ASDU& u) { u.GetDoublePoint(); }},
      {"GetStepPosition", [](ASDU& u) { u.GetStepPosition(); }},
      {"GetBitString32", [](ASDU& u) { u.GetBitString32(); }},
      {"GetMeasuredValueNormal", [](ASDU& u) { u.GetMeasuredValueNormal(); }},
      {"GetMeasuredValueScaled", [](ASDU& u) { u.GetMeasuredValueScaled(); }},
      {"GetMeasuredValueFloat", [](ASDU& u) { u.GetMeasuredValueFloat(); }},
      {"GetIntegratedTotals", [](ASDU& u) { u.GetIntegratedTotals(); }},
      {"GetEventOfProtectionEquipment", [](ASDU& u) { u.GetEventOfProtectionEquipment(); }},
      {"GetPackedStartEventsOfProtectionEquipment", [](ASDU& u) { u.GetPackedStartEventsOfProtectionEquipment(); }},
      {"GetPackedOutputCircuitInfo", [](ASDU& u) { u.GetPackedOutputCircuitInfo(); }},
      {"GetPackedSinglePointWithSCD", [](ASDU& u) { u.GetPackedSinglePointWithSCD(); }},
      {"GetEndOfInitialization", [](ASDU& u) { u.GetEndOfInitialization(); }},
      {"GetSingleCmd", [](ASDU& u) { u.GetSingleCmd(); }},
      {"GetDoubleCmd", [](ASDU& u) { u.GetDoubleCmd(); }},
      {"GetStepCmd", [](ASDU& u) { u.GetStepCmd(); }},
      {"GetSetpointNormalCmd", [](ASDU& u) { u.GetSetpointNormalCmd(); }},
      {"GetSetpointCmdScaled", [](ASDU& u) { u.GetSetpointCmdScaled(); }},
      {"GetSetpointFloatCmd", [](ASDU& u) { u.GetSetpointFloatCmd(); }},
      {"GetBitsString32Cmd", [](ASDU& u) { u.GetBitsString32Cmd(); }},
      {"GetInterrogationCmd", [](ASDU& u) { u.GetInterrogationCmd(); }},
      {"GetCounterInterrogationCmd", [](ASDU& u) { u.GetCounterInterrogationCmd(); }},
      {"GetReadCmd", [](ASDU& u) { u.GetReadCmd(); }},
      {"GetClockSynchronizationCmd", [](ASDU& u) { u.GetClockSynchronizationCmd(); }},
      {"GetTestCommand", [](ASDU& u) { u.GetTestCommand(); }},
      {"GetResetProcessCmd", [](ASDU& u) { u.GetResetProcessCmd(); }},
      {"GetDelayAcquireCommand", [](ASDU& u) { u.GetDelayAcquireCommand(); }},
      {"GetTestCommandCP56Time2a", [](ASDU& u) { u.GetTestCommandCP56Time2a(); }},
      {"GetParameterNormal", [](ASDU& u) { u.GetParameterNormal(); }},
      {"GetParameterScaled", [](ASDU& u) { u.GetParameterScaled(); }},
      {"GetParameterFloat", [](ASDU& u) { u.GetParameterFloat(); }},
      {"GetParameterActivation", [](ASDU& u) { u.GetParameterActivation(); }},
      // Element decodes until the area runs out.
      {"DecodeToEnd",
       [](ASDU& u) {
         // The loop ends only by an exception: each round consumes 22 bytes plus the address
         // width, so with the area finite a decode eventually reads past the end, which raises
         // DecodeFault according to error.h.
         for (;;) {
           u.DecodeCP56Time2a();
           u.DecodeCP24Time2a();
           u.DecodeInfoObjAddr();
           u.DecodeBinaryCounterReading();
           u.DecodeFloat32();
           u.DecodeCP16Time2a();
           u.DecodeByte();
         }
       }},
  };
  return readers;
}

// Decodes `raw` afresh for every reader and runs it; a DecodeFault is caught
// and reported. Only meaningful when `raw` decodes without error.
inline std::vector<ReaderRun> RunEveryReader(const Params& params, std::span<const std::uint8_t> raw) {
  std::vector<ReaderRun> runs;
  // Each reader gets its own fresh decode, so no reader starts from a cursor another reader has
  // moved.
  for (const auto& [name, read] : EveryReader()) {
    ASDU u(params);
    // A failed decode stops the run and returns the results gathered so far, which is empty when
    // the first decode fails.
    if (u.UnmarshalBinary(raw)) return runs;
    ReaderRun run{name, {}};
    try {
      read(u);
    } catch (const DecodeFault& f) {
      run.fault = f.code();
    }
    // Recorded either way: an empty fault means the reader returned normally.
    runs.push_back(run);
  }
  return runs;
}

}  // namespace right::outputs::iec104service::asdu::fuzz
