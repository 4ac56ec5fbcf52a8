// The configuration records of the IEC104 output: the service row with its
// two JSON settings, the devices and their points with the address areas.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "right/outputs/iec104service/asdu/identifier.h"
#include "utils/error.h"

namespace right::outputs::iec104service::infos {

// The JSON column `advance`: link parameters, times in whole seconds.
struct IEC104LinkAdvance {
  std::uint16_t K = 0;
  std::uint16_t W = 0;
  std::uint8_t T0 = 0;
  std::uint8_t T1 = 0;
  std::uint8_t T2 = 0;
  std::uint32_t T3 = 0;
  bool operator==(const IEC104LinkAdvance&) const = default;
};

// The JSON column `params`.
struct IEC104LinkParams {
  bool UseCycle = false;
  std::uint32_t CycleInterval = 0;  // ms between two cycles (0 means 1)
  bool UseSpont = false;
  bool UseClock = false;
  // Masters connected at once ("maxConnections"; 0 counts as 1); unset:
  // the server's default.
  std::optional<std::uint32_t> MaxConnections;
  bool operator==(const IEC104LinkParams&) const = default;
};

struct IEC104LinkInfo {
  std::string Name;
  std::uint32_t Port = 0;
  IEC104LinkAdvance Advance;
  IEC104LinkParams Params;
};

struct IEC104DeviceInfo {
  std::uint32_t DId = 0;
  std::string Name;
  std::uint16_t CommAddr = 0;
};

enum IEC104AreaTypeID : std::uint8_t { Unknown = 0, DI = 1, AI = 2, Counter = 3, DO = 4, AO = 5 };

struct IEC104PointInfo {
  std::string TagId;
  std::uint32_t IOA = 0;  // configured ioa + area base - 1
  IEC104AreaTypeID IEC104DataArea = Unknown;
  asdu::TypeID IEC104DataType{};
};

// By name without regard to case; anything else Unknown.
IEC104AreaTypeID ParseIEC104AreaType(std::string_view text);
// "SinglePoint" 1, "SingleCommand" 45, "MeasureValue_NC" 13, "SetPointCommand" 50, else 0.
asdu::TypeID ParseIEC104DataType(std::string_view text);
// 0x0001, 0x4001, 0x6401, 0x6001, 0x6201; 0x0001 for Unknown.
std::uint32_t IEC104AreaAddressBase(IEC104AreaTypeID area);

// Decoding of the two JSON columns: keys without regard to case, unknown
// keys ignored, a value that does not fit its field is an error (the text).
utils::Error DecodeAdvance(const std::string& text, IEC104LinkAdvance& out);
utils::Error DecodeParams(const std::string& text, IEC104LinkParams& out);

}  // namespace right::outputs::iec104service::infos
