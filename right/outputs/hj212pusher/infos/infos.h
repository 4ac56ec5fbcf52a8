// The configuration records of the HJ 212 upload service, read from the JSON
// texts of a channel's and a device's "advance" column.
//
// Keys are matched exactly first, else without regard to letter case; a key
// whose value has another JSON type leaves its own field empty and the other
// fields are still filled; a text that is not valid JSON fills nothing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace right::outputs::hj212pusher::infos {

// Framing of one link.
struct Hj212PacketInfo {
  std::string Header;                 // "header": written in front of every frame
  std::string Tail;                   // "tail": written after every frame
  std::vector<std::string> Sequence;  // "sequence": carried, not used
  bool operator==(const Hj212PacketInfo&) const = default;
};

// One link (one output channel). The framing keys sit beside the others.
struct Hj212LinkInfo : Hj212PacketInfo {
  std::string Name;      // "name"
  std::string Protocol;  // "protocol" (replaced by the channel's protocol column)
  std::string Version;   // "version"
  std::string IP;        // "ip"
  uint32_t Port = 0;     // "port" (0..65535 in use; JSON may hold any unsigned)
  std::string Com;       // "com"
  int64_t Baud = 0;      // "baud"
  int64_t Databit = 0;   // "databit"
  int64_t Stopbit = 0;   // "stopbit": 2 two, 15 one and a half, else one
  int64_t Parity = 0;    // "parity": 1 odd, 2 even, 3 mark, 4 space, else none
  // "writeTimeout": seconds a write to the platform may make no progress
  // before the connection is dropped; 0 or less: the default (30).
  int64_t WriteTimeout = 0;
  bool operator==(const Hj212LinkInfo&) const = default;
};

// One monitored device (one MN).
struct Hj212DeviceInfo {
  std::string QN;           // "QN": carried, not used
  std::string ST;           // "ST"
  uint16_t CN = 0;          // "CN"
  std::string PW;           // "PW"
  std::string MN;           // "MN"
  uint8_t Flag = 0;         // "Flag": bit 0 asks for an acknowledgement
  bool WithStatus = false;  // "WithStatus"
  std::string TimerParam;   // "TimerParam": upload period in seconds
  bool operator==(const Hj212DeviceInfo&) const = default;
};

// One pollutant item: the key is the code followed by Suffix.
struct Hj212CPItemValue {
  std::string Suffix;
  std::string TagId;
  std::string DataTypeMask;
  bool operator==(const Hj212CPItemValue&) const = default;
};
using Hj212CPItemSlice = std::vector<Hj212CPItemValue>;
// Pollutant code to its items. The codes' order carries no meaning.
using Hj212CPMap = std::map<std::string, Hj212CPItemSlice>;

// Decoders. The result is filled with what could be read; the error text
// (when any) says what could not: a syntax error fills nothing, a wrongly
// typed value only leaves its own field.
using Error = std::optional<std::string>;
Error DecodeLinkInfo(const std::string& json, Hj212LinkInfo& out);
Error DecodePacketInfo(const std::string& json, Hj212PacketInfo& out);
Error DecodeDeviceInfo(const std::string& json, Hj212DeviceInfo& out);

}  // namespace right::outputs::hj212pusher::infos
